/*
 * Reads NFLOG messages through libnetfilter_log on one thread of its own. Start opens the handle,
 * binds the group, sets the copy mode, registers OnMessage as the callback and starts Main on the
 * netlink socket. Main polls that socket and an eventfd, and passes each queued message to
 * nflog_handle_packet, which calls OnMessage, which calls the handler. Stop sets stop_, writes the
 * eventfd to wake poll, joins the thread and then calls Close. lifeMutex_ keeps Start and Stop
 * apart, and stop_, waitMs_ and running_ are atomics shared with the thread.
 */
#include <libnetfilter_log/libnetfilter_log.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/nflog/NflogReader.h"

namespace zr {
namespace {

// Room for a burst of hits between two reads: the reader never blocks the
// kernel, and a burst beyond it loses messages (ENOBUFS), not packets.
constexpr int kReceiveBuffer = 1 << 20;

class LinuxNflogReader final : public NflogReader {
 public:
  ~LinuxNflogReader() override { Stop(); }

  Status Start(uint16_t group, uint32_t copyBytes, NflogHandler handler) override {
    std::lock_guard life(lifeMutex_);
    // A joinable thread means an earlier Start succeeded and Stop has not run yet, so a second
    // Start returns EALREADY without touching the handles.
    if (thread_.joinable()) return MakeError(EALREADY, "nflog: the reader runs already");
    handle_ = nflog_open();
    if (!handle_) return ErrnoError("nflog: open");
    // Older kernels route AF_INET logging to NFLOG only after this; newer
    // ones accept and ignore it.
    (void)nflog_unbind_pf(handle_, AF_INET);
    (void)nflog_bind_pf(handle_, AF_INET);
    groupHandle_ = nflog_bind_group(handle_, group);
    if (!groupHandle_) {
      // errno can be 0 after a failed bind, and EBUSY is reported then.
      int err = errno == 0 ? EBUSY : errno;
      // Only handle_ exists at this point, so only it is closed.
      Close();
      return ErrnoError("nflog: bind group " + std::to_string(group), err);
    }
    if (nflog_set_mode(groupHandle_, NFULNL_COPY_PACKET, copyBytes) < 0) {
      int err = errno;
      Close();
      return ErrnoError("nflog: copy mode", err);
    }
    // Each hit is sent on at once instead of being gathered for a second.
    (void)nflog_set_qthresh(groupHandle_, 1);
    (void)nflog_set_timeout(groupHandle_, 0);
    handler_ = std::move(handler);
    nflog_callback_register(groupHandle_, &LinuxNflogReader::OnMessage, this);
    int fd = nflog_fd(handle_);
    int size = kReceiveBuffer;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Non-blocking so that Stop's write never waits; Main never reads it, it only wakes poll.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      int err = errno;
      Close();
      return ErrnoError("nflog: eventfd", err);
    }
    // A reader that was stopped before still has stop_ true, so it is cleared before the new
    // thread starts.
    stop_ = false;
    thread_ = std::thread([this, fd] { Main(fd); });
    return {};
  }

  // Clamped to 10..1000 ms, so 5 becomes 10 and 5000 becomes 1000; the running thread uses the new
  // value at its next poll.
  void SetWaitMs(int ms) override { waitMs_ = ms < 10 ? 10 : (ms > 1000 ? 1000 : ms); }

  void Stop() override {
    std::lock_guard life(lifeMutex_);
    if (thread_.joinable()) {
      // stop_ is set before the wake write, so the thread sees it as soon as poll returns.
      stop_ = true;
      uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    // Close resets each resource after releasing it, so the destructor calling it again after Stop
    // does nothing.
    Close();
  }

  bool Running() const override { return running_.load(); }

 private:
  // Runs on the reader thread inside nflog_handle_packet; the hit points into the receive buffer
  // and is valid only during the handler call.
  static int OnMessage(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* self) {
    auto* reader = static_cast<LinuxNflogReader*>(self);
    NflogHit hit;
    const char* prefix = nflog_get_prefix(data);
    if (prefix) hit.prefix = prefix;
    char* payload = nullptr;
    int length = nflog_get_payload(data, &payload);
    // A missing or empty payload leaves hit.payload empty.
    if (length > 0 && payload)
      hit.payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload), static_cast<size_t>(length));
    hit.inIfindex = nflog_get_indev(data);
    if (reader->handler_) reader->handler_(hit);
    return 0;
  }

  void Main(int fd) {
    running_ = true;
    std::vector<char> buffer(65536);
    while (!stop_) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = poll(fds, 2, waitMs_.load());
      // A timeout, an interrupted poll or a stop request all go back to the loop test; a wake from
      // the eventfd alone is caught by the POLLIN check below.
      if (n <= 0 || stop_) continue;
      if (!(fds[0].revents & POLLIN)) continue;
      // Everything waiting, without blocking; a full socket (ENOBUFS) only
      // means hits were lost.
      for (;;) {
        // MSG_DONTWAIT ends the drain once the queue is empty, instead of blocking after a stop
        // request.
        ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        // End of data or any error other than EINTR (EAGAIN, or ENOBUFS after lost hits) ends this
        // drain; the outer loop then polls again.
        if (got <= 0) break;
        nflog_handle_packet(handle_, buffer.data(), static_cast<int>(got));
        if (stop_) break;
      }
    }
    // Running reports true only while Main runs, so it can still be false just after Start
    // returns.
    running_ = false;
  }

  void Close() {
    if (groupHandle_) nflog_unbind_group(groupHandle_);
    groupHandle_ = nullptr;
    if (handle_) nflog_close(handle_);
    handle_ = nullptr;
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
  }

  std::mutex lifeMutex_;
  nflog_handle* handle_ = nullptr;
  nflog_g_handle* groupHandle_ = nullptr;
  int wakeFd_ = -1;
  NflogHandler handler_;
  std::atomic<int> waitMs_{100};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NflogReader> MakeLinuxNflogReader() { return std::make_unique<LinuxNflogReader>(); }

}  // namespace zr
