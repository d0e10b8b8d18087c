// The small event-driven TCP server of the console channel, polled by the
// main loop: entry 0 is the listening socket, entries 1.. the accepted ones.
// Every failure leaves its text in the message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/ServiceHost.h"

namespace zr::nat {

// Network events a socket is watched for.
enum SocketEvents : uint32_t {
  kFdRead = 0x01,
  kFdWrite = 0x02,
  kFdAccept = 0x08,
  kFdClose = 0x20,
};

// Results of WaitEvent.
enum WaitResult : int {
  kWaitAccept = 2,
  kWaitRead = 4,
  kWaitWrite = 8,
  kWaitClosed = 0x10,
  kWaitTimeout = 0x20,
  kWaitError = 0x40,
};

class SocketServer : public MessageHolder {
 public:
  static constexpr unsigned kMaxSockets = 64;

  SocketServer();
  ~SocketServer() override;
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  virtual bool Reselect(unsigned index, uint32_t events);
  virtual bool Send(unsigned index, const void* data, size_t length, size_t& sent);
  virtual bool Receive(unsigned index, void* buffer, size_t length, size_t& received);
  virtual bool Accept(int& socket);
  virtual bool CloseSocket(int socket);
  virtual bool CloseIndex(unsigned index);
  // The new index, 0 on failure.
  virtual unsigned AddSocket(int socket, uint32_t events);
  virtual int WaitEvent(unsigned& index, int timeoutMs, bool waitAll = false);

  bool Create(int type, uint32_t events);
  // address nullptr: any address.
  bool Listen(uint16_t port, const char* address);
  bool SetMaxClients(unsigned n);
  void CloseAll();
  bool SendText(unsigned index, const char* format, ...) __attribute__((format(printf, 3, 4)));

  unsigned Count() const { return count_; }
  // The port the listening socket is bound to (useful when it was 0).
  uint16_t BoundPort() const;

 private:
  struct Entry {
    int fd = -1;
    uint32_t events = 0;
    // Write readiness is reported once after the socket is added and then
    // only after a send found the buffer full, as the console expects;
    // reporting it every pass would starve the idle work of the main loop.
    bool writeArmed = false;
  };
  Entry entries_[kMaxSockets];
  unsigned count_ = 0;
  unsigned maxSockets_ = kMaxSockets;
  uint32_t listenEvents_ = 0;
  char sendBuffer_[1024 + 3] = {};
};

}  // namespace zr::nat
