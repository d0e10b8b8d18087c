/*
 * Reads and writes whole files for the registry. Reads open only regular files, without blocking
 * on a FIFO, and stop at a byte limit with EFBIG. A write goes to a hidden temporary file beside
 * the target, which is chmodded, written, fsynced and closed before it is renamed or linked into
 * place. The directory is fsynced last so that the new name lasts. Any failure once the temporary
 * file exists unlinks it.
 */
#include "platform/registry/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zr {

namespace {

// The directory part of path: "a" gives ".", "/a" gives "/", and "a/b/c" gives "a/b".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller; the destructor will no longer close it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status WriteAllTo(int fd, std::string_view data) {
  // A short write only advances the view, so the loop goes on until every byte is written,
  // retrying on EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void SyncDirectory(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be synced still holds the renamed file; only a
  // power cut at this moment could bring back the old name.
  if (d.get() >= 0) ::fsync(d.get());
}

}  // namespace

Status ReadAll(int fd, size_t limit, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read");
    }
    if (n == 0) return {};
    // At the limit the output keeps exactly limit bytes before EFBIG: with limit 100, 90 already
    // read and 20 more arriving, 10 are appended.
    if (out.size() + static_cast<size_t>(n) > limit) {
      out.append(buffer, limit - out.size());
      return MakeError(EFBIG, "file larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

Result<int> OpenRegularFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError(path);
  // A directory opens read-only without error, so only fstat catches it.
  if (S_ISDIR(st.st_mode)) return ErrnoError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return MakeError(EINVAL, path + ": not a regular file");
  return fd.release();
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  auto opened = OpenRegularFile(path);
  if (!opened) return opened.error();
  Fd fd(opened.value());
  std::string out;
  Status read = ReadAll(fd.get(), limit, out);
  if (!read) return MakeError(read.error().code, path + ": " + read.error().text);
  return out;
}

Status MakeParentDirectories(const std::string& path) {
  std::string parent = ParentOf(path);
  if (parent == "." || parent == "/") return {};
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) {
    // The recursion stops at the first existing ancestor, which must be a directory; the missing
    // ones are made from the top down, with EEXIST taken as success.
    return S_ISDIR(st.st_mode) ? Status{} : Status{ErrnoError(parent, ENOTDIR)};
  }
  Status up = MakeParentDirectories(parent);
  if (!up) return up;
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir " + parent);
  return {};
}

Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode, bool noReplace) {
  std::string dir = ParentOf(path);
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/etc/x" the template is "/etc/.x.XXXXXX", so the temporary file lies in the target's
  // directory, where rename and link can move it.
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("create temporary file in " + dir);
  std::string tmp(name.data());

  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("chmod " + tmp));
  Status written = WriteAllTo(fd.get(), data);
  if (!written) return fail(MakeError(written.error().code, tmp + ": " + written.error().text));
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("fsync " + tmp));
  if (::close(fd.release()) != 0) return fail(ErrnoError("close " + tmp));

  // On success the temporary name is gone either way: rename moves it, and the link branch unlinks
  // it after linking.
  if (noReplace) {
    // link() refuses an existing name, so a file that appeared meanwhile
    // (the console wrote one) is never replaced.
    if (::link(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError(path));
    ::unlink(tmp.c_str());
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(ErrnoError("rename to " + path));
  }
  SyncDirectory(dir);
  return {};
}

}  // namespace zr
