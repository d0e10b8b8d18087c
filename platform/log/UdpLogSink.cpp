/*
 * Sends log datagrams over a connected UDP socket. OpenUdpLogSink checks the address and port,
 * creates and connects the socket, and hands the descriptor to a sink that owns it and closes it
 * on destruction.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/log/LogSink.h"

namespace zr {

namespace {
class UdpLogSink final : public LogSink {
 public:
  explicit UdpLogSink(int fd) : fd_(fd) {}
  ~UdpLogSink() override { close(fd_); }
  void Send(const void* data, size_t length) override {
    // A missing collector only loses the message.
    (void)send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  int fd_;
};
}  // namespace

Result<std::unique_ptr<LogSink>> OpenUdpLogSink(const std::string& host, unsigned port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The range check uses the unsigned argument rather than the truncated htons value, so a port
  // such as 70000 is refused and does not wrap.
  if (port == 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
    return MakeError(EINVAL, "bad log collector address " + host + ":" + std::to_string(port));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("log socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Error e = ErrnoError("log socket connect");
    close(fd);
    return e;
  }
  return std::unique_ptr<LogSink>(std::make_unique<UdpLogSink>(fd));
}

}  // namespace zr
