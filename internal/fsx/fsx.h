#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// Files and folders, the way every part of the program touches them: whole-file replacement,
// removal that never follows a symbolic link, and descriptors that never leak into children
// (every descriptor opened here is O_CLOEXEC and closed before the call returns).
//
// Errors read "<operation> <path>: <system text>". A missing file or folder carries the kind
// kNotExist so callers can tell "absent" from "broken".
namespace pelmora::fsx {

inline constexpr base::ErrorKind kNotExist{"file does not exist"};
// The path names something other than a regular file (a folder, a pipe, a device).
inline constexpr base::ErrorKind kNotRegular{"not a regular file"};

// Joins a folder and a name with one slash; an empty folder gives the name alone.
std::string Join(std::string_view dir, std::string_view name);

// Reads a whole file, following symbolic links. A file larger than max_bytes is an error, not
// a truncated read.
[[nodiscard]] base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// ReadFile for a path that must name a regular file (links followed): anything else answers
// kNotRegular without being read, and a pipe or device met there never blocks the call (it is
// opened without waiting and never read).
[[nodiscard]] base::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Creates or truncates the file and writes data into it. The final component is never followed
// (a symbolic link there is an error), and the file ends with exactly `mode`, whatever the
// process's file-creation mask and whatever mode an existing file had.
[[nodiscard]] base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes every byte of data to a descriptor the caller owns, going on after short writes and
// interruptions; false, with errno set, when a write fails.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// Whether WriteFileAtomic flushes the new content to disk before the rename. Without it the
// replacement is still whole for every process, and a crash of the writer leaves the old or the
// new content; only a crash of the whole system may leave neither. For files that mean nothing
// after a restart of the computer, and are written often.
enum class Flush { kToDisk, kNone };

// Replaces the file at `path` whole, so that readers see either the old or the new content:
// writes data to `tmp_path` (beside the target, named by the caller; created or truncated,
// never followed, exactly `mode`), flushes it to disk and renames it over `path`. On any failure
// the temporary file is removed and the target is left as it was.
[[nodiscard]] base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                                           mode_t mode, const std::string& tmp_path,
                                           Flush flush = Flush::kToDisk);

// Takes the pieces of a file that WriteFileAtomic is writing.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  // Appends the piece. False once a write has failed: later pieces are dropped, and
  // WriteFileAtomic answers the failure.
  bool Write(std::string_view piece);
  // errno of the write that failed; 0 while none has.
  int error() const { return err_; }

 private:
  int fd_;
  int err_ = 0;
};

// WriteFileAtomic for content made piece by piece: `fill` hands the pieces to the sink in
// order, so a large file never has to be whole in memory.
[[nodiscard]] base::Status WriteFileAtomic(const std::string& path,
                                           const std::function<void(FileSink&)>& fill, mode_t mode,
                                           const std::string& tmp_path,
                                           Flush flush = Flush::kToDisk);

// rename(2): moves a file over the target in one step, replacing it.
[[nodiscard]] base::Status Rename(const std::string& from, const std::string& to);

// Swaps two paths in one step (both must exist): afterwards each name holds what the other
// held, and at no moment is either name missing.
[[nodiscard]] base::Status Exchange(const std::string& a, const std::string& b);

// Creates the folder and any missing parents. Folders it creates get exactly `mode` (the
// file-creation mask does not apply); folders already there are left as they are. A path
// component that exists but is not a folder (after following links) is an error.
[[nodiscard]] base::Status MkdirAll(const std::string& path, mode_t mode);

// The names in a folder, without "." and "..", in ascending byte order.
[[nodiscard]] base::Result<std::vector<std::string>> ReadDirNames(const std::string& path);

// Removes the file, link or folder at path with everything in it. Symbolic links are removed,
// never followed: a link to a folder elsewhere takes nothing of that folder with it, even when a
// folder is swapped for a link while the removal runs. A missing path is no error. The path must
// name something (not "", ".", ".." or "/").
[[nodiscard]] base::Status RemoveAll(const std::string& path);

// Removes one file or empty folder (remove(3)); a missing path gives kNotExist.
[[nodiscard]] base::Status Remove(const std::string& path);

// Whether something (a file, folder or symbolic link, even a dangling one) exists at the path.
// Uses lstat: the final component is not followed. Only "no such file" answers false; any
// other failure (a search permission, a component that is not a folder) is an error.
[[nodiscard]] base::Result<bool> Exists(const std::string& path);

// Whether the path is a regular file / a folder. Uses stat: symbolic links are followed.
// A missing path answers false; other failures are errors.
[[nodiscard]] base::Result<bool> IsRegularFile(const std::string& path);
[[nodiscard]] base::Result<bool> IsDir(const std::string& path);

}  // namespace pelmora::fsx
