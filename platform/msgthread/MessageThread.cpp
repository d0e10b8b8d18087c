#include "platform/msgthread/MessageThread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace zr {

MessageThread::MessageThread(std::string name, size_t capacity)
    : name_(std::move(name)), capacity_(std::max<size_t>(capacity, 1)), ring_(capacity_) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MessageThread::~MessageThread() {
  if (!Stop()) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // the body destroys its own thread object: nothing to wait for
      else
        thread_.join();
    }
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool MessageThread::Start(Body body) {
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (!IsOpen() || thread_.joinable()) return false;
  stopRequested_.store(false);
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    finished_ = false;
  }
  // std::thread reports a failed creation by throwing; it stays here.
  try {
    thread_ = std::thread(&MessageThread::Main, this, std::move(body));
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(endMutex_);
    finished_ = true;
    return false;
  }
  return true;
}

void MessageThread::Main(Body body) {
  std::string shortName = name_.substr(0, 15);  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), shortName.c_str());
  if (body) body(*this);
  std::lock_guard<std::mutex> lock(endMutex_);
  finished_ = true;
  ended_.notify_all();
}

bool MessageThread::Stop(int timeoutMs) {
  stopRequested_.store(true);
  Wake();
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  {
    std::unique_lock<std::mutex> lock(endMutex_);
    if (!ended_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                         [this] { return finished_; }))
      return false;
  }
  thread_.join();  // the body has returned: this only collects the thread
  return true;
}

bool MessageThread::Running() const {
  std::lock_guard<std::mutex> lock(endMutex_);
  return !finished_;
}

void MessageThread::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only means the
  // waiter is already due to wake.
  (void)!write(wakeFd_, &one, sizeof one);
}

bool MessageThread::PushLocked(const Entry& entry) {
  if (count_ == capacity_) return false;
  ring_[(head_ + count_) % capacity_] = entry;
  ++count_;
  return true;
}

bool MessageThread::Post(const Message& message) {
  if (!IsOpen()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!PushLocked(Entry{message, 0})) return false;
  }
  Wake();
  return true;
}

std::optional<Message> MessageThread::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return std::nullopt;
  Message message = ring_[head_].message;
  head_ = (head_ + 1) % capacity_;
  --count_;
  return message;
}

size_t MessageThread::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::optional<Message> MessageThread::Wait(int timeoutMs) {
  if (!IsOpen()) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  bool hasArmed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hasArmed = std::any_of(watches_.begin(), watches_.end(), [](const FdWatch& w) { return w.armed; });
  }
  // A busy queue must not hide the sockets: look at them once before taking
  // what is already queued.
  if (hasArmed && !StopRequested()) PollWatches(0);
  for (;;) {
    if (StopRequested()) return std::nullopt;
    if (auto message = Pop()) return message;
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return std::nullopt;
    PollWatches(static_cast<int>(remaining));
  }
}

void MessageThread::DispatchUntilStopped(const Handler& handler, int sliceMs) {
  while (!StopRequested()) {
    if (auto message = Wait(sliceMs)) handler(*message);
  }
}

void MessageThread::PollWatches(int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<WatchId> ids;
  fds.push_back(pollfd{wakeFd_, POLLIN, 0});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the queue full a ready socket could not be reported: leave the
    // sockets out rather than spin on them; the owner is busy anyway.
    if (count_ < capacity_) {
      for (const FdWatch& w : watches_) {
        if (!w.armed) continue;
        fds.push_back(pollfd{w.fd, w.events, 0});
        ids.push_back(w.id);
      }
    }
  }
  int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready <= 0) return;  // timeout, or a signal: the caller looks again
  if (fds[0].revents & POLLIN) {
    uint64_t counter = 0;
    (void)!read(wakeFd_, &counter, sizeof counter);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    FdWatch* w = FindLocked(ids[i - 1]);
    if (!w || !w->armed) continue;  // unwatched while we polled
    Message message{w->messageId, w->wParam, static_cast<uint16_t>(fds[i].revents)};
    if (PushLocked(Entry{message, w->id})) w->armed = false;
  }
}

MessageThread::FdWatch* MessageThread::FindLocked(WatchId watch) {
  for (FdWatch& w : watches_)
    if (w.id == watch) return &w;
  return nullptr;
}

WatchId MessageThread::Watch(int fd, short events, uint32_t messageId, uint64_t wParam) {
  if (fd < 0 || !IsOpen()) return 0;
  WatchId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextWatch_++;
    if (nextWatch_ == 0) nextWatch_ = 1;
    watches_.push_back(FdWatch{id, fd, events, messageId, wParam, true});
  }
  Wake();  // a wait in progress on another thread takes the new fd in
  return id;
}

bool MessageThread::Rearm(WatchId watch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FdWatch* w = FindLocked(watch);
    if (!w) return false;
    w->armed = true;
  }
  Wake();
  return true;
}

bool MessageThread::Rearm(WatchId watch, short events) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FdWatch* w = FindLocked(watch);
    if (!w) return false;
    w->events = events;
    w->armed = true;
  }
  Wake();
  return true;
}

bool MessageThread::Unwatch(WatchId watch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const FdWatch& w) { return w.id == watch; });
    if (it == watches_.end()) return false;
    watches_.erase(it);
    // Drop its queued notices, keeping the order of everything else.
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
      const Entry& e = ring_[(head_ + i) % capacity_];
      if (e.watch == watch) continue;
      ring_[(head_ + kept) % capacity_] = e;
      ++kept;
    }
    count_ = kept;
  }
  Wake();  // a wait in progress drops the fd from its poll
  return true;
}

}  // namespace zr
