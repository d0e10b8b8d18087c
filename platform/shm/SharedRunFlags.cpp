#include "platform/shm/SharedRunFlags.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zr {

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the run flags are shared between processes and must not hide a lock");
static_assert(sizeof(RunFlagWords) == 8, "two 32-bit words");

namespace {

bool ValidShmName(const std::string& name) {
  return name.size() > 1 && name.size() < 255 && name[0] == '/' &&
         name.find('/', 1) == std::string::npos;
}

class MappedRunFlags final : public SharedRunFlags {
 public:
  MappedRunFlags(void* base, size_t length) : base_(base), length_(length) {}
  ~MappedRunFlags() override { munmap(base_, length_); }
  // The words are only ever touched through lock-free atomics, so every
  // process that maps the object sees the same two flags.
  RunFlagWords& Words() override { return *static_cast<RunFlagWords*>(base_); }

 private:
  void* base_;
  size_t length_;
};

}  // namespace

Result<std::unique_ptr<SharedRunFlags>> OpenSharedRunFlags(const std::string& name) {
  if (!ValidShmName(name)) return MakeError(EINVAL, "run flags name \"" + name + "\" is not /NAME");
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("shm_open " + name);
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    Error e = ErrnoError("fstat " + name);
    close(fd);
    return e;
  }
  // Only grow: a second process must not cut the object under the first
  // (a new object is zero-filled, so both flags start at 0).
  if (st.st_size < static_cast<off_t>(sizeof(RunFlagWords)) &&
      ftruncate(fd, sizeof(RunFlagWords)) != 0) {
    Error e = ErrnoError("ftruncate " + name);
    close(fd);
    return e;
  }
  void* base = mmap(nullptr, sizeof(RunFlagWords), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int mapErrno = errno;
  close(fd);
  if (base == MAP_FAILED) return ErrnoError("mmap " + name, mapErrno);
  return std::unique_ptr<SharedRunFlags>(new MappedRunFlags(base, sizeof(RunFlagWords)));
}

Status RemoveSharedRunFlags(const std::string& name) {
  if (!ValidShmName(name)) return MakeError(EINVAL, "run flags name \"" + name + "\" is not /NAME");
  if (shm_unlink(name.c_str()) != 0) return ErrnoError("shm_unlink " + name);
  return {};
}

std::string DefaultRunFlagsName() {
  const char* env = std::getenv("ZR_SHM_NAME");
  return env && *env ? env : "/zr-nat-flags";
}

}  // namespace zr
