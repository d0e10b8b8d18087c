// Thread messages on Linux: a worker thread with its own bounded queue of
// messages, as the programs' main threads had one (the firewall's
// CMainThread, the DHCP service's threads, the messengers' "data waiting"
// 0x8014). Any thread posts; the owning thread waits for the next message,
// always with a bound, and is woken through an eventfd, never by sleeping.
//
// The same wait watches file descriptors: a watched socket that becomes
// ready turns into one message (the socket notifications 0xC00..0xC04 of the
// firewall's command channel, 0x600..0x604 of the DHCP control channel).
// Like an asynchronous socket's notification, a watch then stays quiet until
// its owner asks for it again with Rearm, after it has read, accepted or
// written what it meant to; a socket that is still ready at that moment is
// reported again at once.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zr {

struct Message {
  uint32_t id = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
};

inline bool operator==(const Message& a, const Message& b) {
  return a.id == b.id && a.wParam == b.wParam && a.lParam == b.lParam;
}

inline constexpr size_t kDefaultMessageCapacity = 4096;
inline constexpr int kDefaultStopWaitMs = 5000;

// A registered file descriptor; 0 is never a valid watch.
using WatchId = uint32_t;

class MessageThread {
 public:
  using Body = std::function<void(MessageThread&)>;
  using Handler = std::function<void(const Message&)>;

  // The queue exists from construction, so messages may be posted before the
  // thread starts; a thread that runs its own loop (a service thread) may
  // also use Post and Wait without Start.
  explicit MessageThread(std::string name = "zr-msg", size_t capacity = kDefaultMessageCapacity);
  // Stops the thread with the default bound. A body that ignores the stop
  // request beyond it is still waited for: its thread uses this object.
  ~MessageThread();
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  // False when the queue's eventfd could not be created (nothing works then).
  bool IsOpen() const { return wakeFd_ >= 0; }

  // Runs body on a new thread; the body ends when StopRequested() says so
  // (Wait returns nothing from then on). False when a thread still runs or
  // cannot be created.
  bool Start(Body body);
  // Asks the thread to end, wakes its wait and joins it within timeoutMs.
  // True when no thread runs any more; false when it did not end in time (or
  // when the thread stops itself: it cannot wait for its own end).
  bool Stop(int timeoutMs = kDefaultStopWaitMs);
  bool StopRequested() const { return stopRequested_.load(); }
  // True from Start until the body has returned.
  bool Running() const;

  // From any thread. False when the queue is full (the message is lost; the
  // queue never grows) or the queue could not be opened.
  bool Post(const Message& message);
  bool Post(uint32_t id, uint64_t wParam = 0, uint64_t lParam = 0) {
    return Post(Message{id, wParam, lParam});
  }

  // For the owning thread: the next message, waiting at most timeoutMs
  // (0: only look); nothing on timeout or once a stop is requested.
  std::optional<Message> Wait(int timeoutMs);
  // The message loop: hands every message to handler until a stop is
  // requested, waiting in slices of sliceMs.
  void DispatchUntilStopped(const Handler& handler, int sliceMs = 50);

  size_t Pending() const;
  size_t Capacity() const { return capacity_; }

  // Watches fd for events (POLLIN, POLLOUT, POLLRDHUP...; POLLHUP and
  // POLLERR are always reported): when it is ready, the message
  // {messageId, wParam, the poll revents} is queued once and the watch is
  // disarmed until Rearm. Several watches may name the same fd (one message
  // id per kind of readiness). Returns 0 when fd is negative or the queue is
  // not open.
  WatchId Watch(int fd, short events, uint32_t messageId, uint64_t wParam);
  // Asks again for the watch's events (or for new ones). False for a watch
  // that does not exist.
  bool Rearm(WatchId watch);
  bool Rearm(WatchId watch, short events);
  // Ends the watch and drops its messages still in the queue, so that
  // nothing more arrives for a socket about to be closed.
  bool Unwatch(WatchId watch);

 private:
  struct Entry {
    Message message;
    WatchId watch = 0;  // 0: posted by Post
  };
  struct FdWatch {
    WatchId id;
    int fd;
    short events;
    uint32_t messageId;
    uint64_t wParam;
    bool armed;
  };

  void Main(Body body);
  void Wake();
  // Polls the eventfd and the armed watches for at most timeoutMs and queues
  // a message for every watch found ready.
  void PollWatches(int timeoutMs);
  bool PushLocked(const Entry& entry);
  std::optional<Message> Pop();
  FdWatch* FindLocked(WatchId watch);

  const std::string name_;
  const size_t capacity_;
  int wakeFd_ = -1;

  mutable std::mutex mutex_;  // the queue and the watches
  std::vector<Entry> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::vector<FdWatch> watches_;
  WatchId nextWatch_ = 1;

  std::atomic<bool> stopRequested_{false};
  std::mutex lifeMutex_;  // Start and Stop, one at a time
  mutable std::mutex endMutex_;
  std::condition_variable ended_;
  bool finished_ = true;
  std::thread thread_;
};

}  // namespace zr
