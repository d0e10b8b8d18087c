#include "platform/events/NamedEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zr {

namespace {

// How long an opener waits for a creator that holds the lock but has not
// yet written the reset kind (it is between its flock and its first write).
constexpr int kMetadataWaitMs = 500;
// How often a creator retries when the name changes hands under it (an
// opener probing the lock, an owner just exiting).
constexpr int kCreateAttempts = 50;

struct EventFiles {
  std::string lock;
  std::string fifo;
};

EventFiles FilesOf(const std::string& name) {
  std::string stem = RunDirectory() + "/" + NamedEventFileName(name);
  return {stem + ".lock", stem + ".fifo"};
}

Status MakeRunDirectory(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir " + part);
  }
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) return ErrnoError("stat " + dir);
  if (!S_ISDIR(st.st_mode)) return MakeError(ENOTDIR, dir + " is not a directory");
  return {};
}

// Serialises Set and Reset of all holders of one event (flock on the FIFO's
// own inode), so that two Sets never leave two bytes behind.
class FifoGuard {
 public:
  explicit FifoGuard(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~FifoGuard() { flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void Drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {}
}

void PutByte(int fd) {
  char one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, 1);
  } while (n < 0 && errno == EINTR);
}

class FifoEvent final : public NamedEvent {
 public:
  FifoEvent(int lockFd, int fifoFd, bool manualReset)
      : lockFd_(lockFd), fifoFd_(fifoFd), manualReset_(manualReset) {}
  ~FifoEvent() override {
    close(fifoFd_);
    if (lockFd_ >= 0) close(lockFd_);  // releases the name
  }

  void Set() override {
    FifoGuard guard(fifoFd_);
    if (!Readable(fifoFd_)) PutByte(fifoFd_);
  }

  void Reset() override {
    FifoGuard guard(fifoFd_);
    Drain(fifoFd_);
  }

  bool Wait(int timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      int slice = -1;
      if (timeoutMs >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        slice = left > 0 ? static_cast<int>(left) : 0;
      }
      pollfd p{fifoFd_, POLLIN, 0};
      int r = poll(&p, 1, slice);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (manualReset_) return true;
      // Several waiters may see the byte; the kernel gives it to one.
      char b;
      if (read(fifoFd_, &b, 1) == 1) return true;
      if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
    }
  }

 private:
  int lockFd_;  // -1 unless this handle created the event
  int fifoFd_;
  bool manualReset_;
};

Result<int> OpenFifo(const std::string& path) {
  // Read-write: the open never waits for a peer, and this handle alone
  // keeps the FIFO's byte alive.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError("open " + path);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    return MakeError(EEXIST, path + " exists and is not a FIFO");
  }
  return fd;
}

// Opens the event of a live holder; ENOENT when nobody holds the name.
Result<std::unique_ptr<NamedEvent>> OpenLive(const std::string& name, const EventFiles& files) {
  int lockFd = open(files.lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lockFd < 0) {
    if (errno == ENOENT) return MakeError(ENOENT, "event \"" + name + "\" does not exist");
    return ErrnoError("open " + files.lock);
  }
  if (flock(lockFd, LOCK_SH | LOCK_NB) == 0) {
    close(lockFd);  // a marker left by an owner that has ended
    return MakeError(ENOENT, "event \"" + name + "\" does not exist");
  }
  if (errno != EWOULDBLOCK) {
    Error e = ErrnoError("flock " + files.lock);
    close(lockFd);
    return e;
  }
  char meta[64] = {};
  bool manual = false, known = false;
  for (int waited = 0; waited <= kMetadataWaitMs; ++waited) {
    ssize_t n = pread(lockFd, meta, sizeof meta - 1, 0);
    if (n > 0) {
      meta[n] = 0;
      if (std::strstr(meta, " manual")) manual = known = true;
      else if (std::strstr(meta, " auto")) known = true;
    }
    if (known) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(lockFd);
  if (!known) return MakeError(EAGAIN, "event \"" + name + "\" is still being created");
  auto fifo = OpenFifo(files.fifo);
  if (!fifo) return fifo.error();
  return std::unique_ptr<NamedEvent>(new FifoEvent(-1, *fifo, manual));
}

// This process has just taken the name: bring the FIFO to the initial state,
// then publish the reset kind, which is what openers wait for.
Result<std::unique_ptr<NamedEvent>> TakeOwnership(int lockFd, const EventFiles& files,
                                                  bool manualReset, bool initiallySet) {
  if (ftruncate(lockFd, 0) != 0) return ErrnoError("ftruncate " + files.lock);
  if (mkfifo(files.fifo.c_str(), 0600) != 0 && errno != EEXIST) return ErrnoError("mkfifo " + files.fifo);
  auto fifo = OpenFifo(files.fifo);
  if (!fifo) return fifo.error();
  {
    FifoGuard guard(*fifo);
    Drain(*fifo);  // a byte left by handles of an ended owner
    if (initiallySet) PutByte(*fifo);
  }
  char meta[64];
  int len = std::snprintf(meta, sizeof meta, "%d %s\n", static_cast<int>(getpid()),
                          manualReset ? "manual" : "auto");
  if (pwrite(lockFd, meta, len, 0) != len) {
    Error e = ErrnoError("write " + files.lock);
    close(*fifo);
    return e;
  }
  return std::unique_ptr<NamedEvent>(new FifoEvent(lockFd, *fifo, manualReset));
}

}  // namespace

std::string RunDirectory() {
  const char* env = std::getenv("ZR_RUN_DIR");
  return env && *env ? env : "/run/zr";
}

std::string NamedEventFileName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

Result<NamedEventCreated> CreateNamedEvent(const std::string& name, bool manualReset, bool initiallySet) {
  if (name.empty()) return MakeError(EINVAL, "empty event name");
  if (Status dir = MakeRunDirectory(RunDirectory()); !dir) return dir.error();
  EventFiles files = FilesOf(name);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int lockFd = open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lockFd < 0) return ErrnoError("open " + files.lock);
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      auto owned = TakeOwnership(lockFd, files, manualReset, initiallySet);
      if (!owned) {
        close(lockFd);
        return owned.error();
      }
      return NamedEventCreated{std::move(owned.value()), false};
    }
    int err = errno;
    close(lockFd);
    if (err != EWOULDBLOCK) return ErrnoError("flock " + files.lock, err);
    auto existing = OpenLive(name, files);
    if (existing) return NamedEventCreated{std::move(existing.value()), true};
    // ENOENT: what blocked us was an opener's probe or an owner on its way
    // out; the name is free again.
    if (existing.error().code != ENOENT) return existing.error();
  }
  return MakeError(EBUSY, "event \"" + name + "\" keeps changing hands");
}

Result<std::unique_ptr<NamedEvent>> OpenNamedEvent(const std::string& name) {
  if (name.empty()) return MakeError(EINVAL, "empty event name");
  return OpenLive(name, FilesOf(name));
}

}  // namespace zr
