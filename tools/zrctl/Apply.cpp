#include "tools/zrctl/Apply.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "console/ConsoleFiles.h"
#include "console/DialCredential.h"
#include "platform/events/NamedEvent.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"
#include "tools/zrctl/RegistryConfig.h"

namespace zr::zrctl {

namespace fs = std::filesystem;

namespace {

Status WriteFileSynced(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError("cannot write " + path);
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = ErrnoError("cannot sync " + path);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return ErrnoError("cannot close " + path);
  return {};
}

void SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Swaps two directory entries in one step where the file system can.
bool ExchangeEntries(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

Status WriteConsoleDir(const std::string& dir, const std::vector<ConsoleFile>& files) {
  fs::path target(dir);
  fs::path parent = target.parent_path();
  std::error_code ec;
  bool exists = fs::exists(fs::symlink_status(target, ec));
  if (exists && !fs::is_directory(fs::symlink_status(target, ec))) {
    return MakeError(ENOTDIR, dir + " exists and is not a directory");
  }
  std::string pattern = (parent / ("." + target.filename().string() + ".new-XXXXXX")).string();
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  if (!::mkdtemp(tmpl.data())) return ErrnoError("cannot create a directory beside " + dir);
  std::string tmp(tmpl.data());
  auto fail = [&](Error e) -> Status {
    fs::remove_all(tmp, ec);
    return e;
  };
  // The directory the services read; the files hold no secret.
  if (::chmod(tmp.c_str(), 0755) != 0) return fail(ErrnoError("cannot set the mode of " + tmp));
  for (const ConsoleFile& f : files) {
    if (auto s = WriteFileSynced(tmp + "/" + f.name, f.bytes, 0644); !s) return fail(s.error());
  }
  if (exists) {
    for (const char* owned : kServiceOwnedFiles) {
      fs::path from = target / owned;
      if (!fs::exists(from, ec)) continue;
      fs::copy_file(from, fs::path(tmp) / owned, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(MakeError(ec.value(), "cannot carry over " + from.string() + ": " + ec.message()));
    }
  }
  SyncDir(tmp);
  if (!exists) {
    if (::rename(tmp.c_str(), dir.c_str()) != 0) return fail(ErrnoError("cannot rename " + tmp + " to " + dir));
  } else if (ExchangeEntries(tmp, dir)) {
    fs::remove_all(tmp, ec);  // now the old directory
  } else {
    // No exchange on this file system: move the old one aside first. The
    // moment between the two renames is as short as two system calls.
    std::string old = tmp + ".old";
    if (::rename(dir.c_str(), old.c_str()) != 0) return fail(ErrnoError("cannot move " + dir + " aside"));
    if (::rename(tmp.c_str(), dir.c_str()) != 0) {
      Error e = ErrnoError("cannot rename " + tmp + " to " + dir);
      ::rename(old.c_str(), dir.c_str());
      return fail(e);
    }
    fs::remove_all(old, ec);
  }
  SyncDir(parent.empty() ? "." : parent.string());
  return {};
}

Result<ApplyResult> ApplyConfig(const GatewayConfig& config, const std::string& dirOption, Registry& registry,
                                const std::string& root) {
  auto files = BuildConsoleFiles(config);
  if (!files) return files.error();
  std::error_code ec;
  const std::string& named = dirOption.empty() ? config.consoleDir : dirOption;
  fs::path seen;  // the directory as the configured system sees it
  if (root.empty()) {
    seen = fs::absolute(named, ec);
    if (ec) return MakeError(ec.value(), "cannot resolve the console directory: " + ec.message());
  } else {
    // Relative to what? The current directory is no place on the other system.
    if (named.empty() || named[0] != '/') {
      return MakeError(EINVAL, "with a root directory the console directory must be an absolute path, not \"" +
                                   named + "\"");
    }
    seen = named;
  }
  seen = seen.lexically_normal();
  if (seen.has_filename() == false) seen = seen.parent_path();
  fs::path dir = seen;
  if (!root.empty()) {
    fs::path base = fs::absolute(root, ec);
    if (ec) return MakeError(ec.value(), "cannot resolve the root directory: " + ec.message());
    // lexically_normal above took every ".." out of an absolute path, so the
    // directory cannot climb out of the root.
    dir = (base / seen.relative_path()).lexically_normal();
    if (dir.has_filename() == false) dir = dir.parent_path();
  }
  ApplyResult result;
  result.dir = dir.string();
  result.iniPath = (seen / std::string(ini::kConsoleIniFile)).string();
  // Every service keeps the ini file's path in a 256-byte field.
  if (result.iniPath.size() > IniFile::kMaxPath) {
    return MakeError(ENAMETOOLONG, result.iniPath + " is longer than the " + std::to_string(IniFile::kMaxPath) +
                                       " characters the services keep");
  }
  // A fresh machine has no /etc/zr yet: the parents are made as mkdir -p
  // would (the registry file makes its own folder the same way).
  fs::path parent = dir.parent_path();
  fs::create_directories(parent, ec);
  if (ec || !fs::is_directory(parent, ec)) {
    return MakeError(ec ? ec.value() : ENOTDIR,
                     "the parent of the console directory, " + parent.string() + ", is not a directory" +
                         (ec ? ": " + ec.message() : std::string()));
  }
  if (auto s = WriteConsoleDir(result.dir, *files); !s) return s.error();
  if (auto s = WriteRegistryConfig(registry, config, result.iniPath); !s) {
    return MakeError(s.error().code, "the console directory " + result.dir +
                                          " is written, but the registry is not: " + s.error().text);
  }
  // A running dialer rereads its values at once; one that does not run
  // reads them when it starts.
  if (root.empty()) {
    if (auto reread = OpenNamedEvent(console::kDialRereadEvent)) reread.value()->Set();
  }
  result.files = files->size();
  return result;
}

}  // namespace zr::zrctl
