// Whole-file reads with a size limit and atomic replacement of a file. The
// registry file and the console files that the gateway itself writes share
// these, so a reader never sees a half-written file: the new contents go to
// a temporary file in the same directory, reach the disk, and only then take
// the old name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace zr {

// Opens path for reading if it is a regular file (a symbolic link to one
// counts): EISDIR for a directory, EINVAL for a FIFO, device or socket,
// which could block a reader or never end. The caller closes the result.
Result<int> OpenRegularFile(const std::string& path);

// Reads from fd until its end, appending to out. Stops with EFBIG once more
// than limit bytes would be held, or with the read's errno; what was read
// before the failure stays in out.
Status ReadAll(int fd, size_t limit, std::string& out);

// The whole regular file, at most limit bytes (EFBIG beyond). ENOENT when
// missing, and the errors of OpenRegularFile.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Creates the directories of path's parent that are missing (mode 0755).
Status MakeParentDirectories(const std::string& path);

// Replaces path with data atomically: temporary file in the same directory,
// written with mode, fsync'ed, renamed over path, directory fsync'ed. With
// noReplace an existing file is left alone and the result is EEXIST.
Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                           bool noReplace = false);

}  // namespace zr
