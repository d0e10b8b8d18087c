#include "platform/registry/RegistryFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/registry/FileIo.h"
#include "platform/registry/RegText.h"

namespace zr {

namespace {

constexpr mode_t kNewFileMode = 0600;

// An flock held on the lock file for the life of the object.
class FileLock {
 public:
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // Shared: best effort. A reader that may not create the lock file (an
  // unprivileged zrctl, a read-only /etc) still reads, because writers
  // replace the file by rename and a reader sees the old or the new one.
  void Shared(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) Flock(LOCK_SH);
  }
  Status Exclusive(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return ErrnoError("open " + path);
    if (!Flock(LOCK_EX)) return ErrnoError("flock " + path);
    return {};
  }

 private:
  bool Flock(int op) {
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace

RegistryFile::RegistryFile(std::string path) : path_(std::move(path)), lockPath_(path_ + ".lock") {}

Result<RegistryTree> RegistryFile::ReadUnlocked(std::string* text, unsigned* mode) const {
  auto content = ReadFileLimited(path_, kMaxFileSize);
  if (!content) {
    if (content.error().code == ENOENT) return RegistryTree();
    return content.error();
  }
  if (mode) {
    struct stat st {};
    *mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : kNewFileMode;
  }
  auto tree = ParseRegText(content.value(), path_);
  if (text) *text = std::move(content.value());
  return tree;
}

Result<RegistryTree> RegistryFile::Read() const {
  FileLock lock;
  lock.Shared(lockPath_);
  return ReadUnlocked(nullptr, nullptr);
}

Result<RegValue> RegistryFile::GetValue(std::string_view key, std::string_view name) {
  auto tree = Read();
  if (!tree) return tree.error();
  return tree->GetValue(key, name);
}

bool RegistryFile::KeyExists(std::string_view key) {
  auto tree = Read();
  return tree && tree->KeyExists(key);
}

Status RegistryFile::Update(const std::function<Status(Registry&)>& fn) {
  if (Status s = MakeParentDirectories(path_); !s) return s;
  FileLock lock;
  if (Status s = lock.Exclusive(lockPath_); !s) return s;

  std::string before;
  unsigned mode = kNewFileMode;
  auto tree = ReadUnlocked(&before, &mode);
  // A file that does not parse is refused, never replaced by what we
  // understood of it.
  if (!tree) return tree.error();
  if (Status s = fn(tree.value()); !s) return s;
  std::string after = FormatRegText(tree.value());
  if (after == before) return {};
  return WriteFileAtomically(path_, after, mode);
}

Status RegistryFile::SetValue(std::string_view key, std::string_view name, const RegValue& value) {
  return Update([&](Registry& r) { return r.SetValue(key, name, value); });
}

Status RegistryFile::DeleteValue(std::string_view key, std::string_view name) {
  return Update([&](Registry& r) { return r.DeleteValue(key, name); });
}

Status RegistryFile::DeleteKey(std::string_view key) {
  return Update([&](Registry& r) { return r.DeleteKey(key); });
}

Status RegistryFile::CreateKey(std::string_view key) {
  return Update([&](Registry& r) { return r.CreateKey(key); });
}

}  // namespace zr
