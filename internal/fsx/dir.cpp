#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsx/fsx.h"
#include "internal/fsx/sys.h"

namespace pelmora::fsx {

base::Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Fail("mkdir: empty path");
  // Walk the prefixes from the top; each ends before a slash (or at the end of the path).
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;  // "//" or a trailing slash
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir applies the file-creation mask; the folder must end with exactly `mode`.
      Fd fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok() || ::fchmod(fd.get(), mode) != 0) return Fail(errno, "chmod", prefix);
      continue;
    }
    int err = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(ENOTDIR, "mkdir", prefix);
    }
    return Fail(err, "mkdir", prefix);
  }
  return {};
}

namespace {

// The names in a folder, without "." and "..". Takes a descriptor of its own for the listing.
base::Result<std::vector<std::string>> listNames(int dirfd, const std::string& path) {
  Fd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dup.ok()) return Fail(errno, "open", path);
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return Fail(errno, "open", path);
  dup.release();  // now owned by d
  // The read position is shared with dirfd's other duplicates: start from the top each time.
  ::rewinddir(d);
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  if (err != 0) return Fail(err, "readdir", path);
  return names;
}

// Removes `name` inside the folder open as parent. Every step is relative to a descriptor and
// nothing is opened through a symbolic link (O_NOFOLLOW), so a link met on the way, or a folder
// swapped for one meanwhile, is unlinked itself and its target is never entered.
base::Status removeAt(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == ENOENT) return {};
  // Linux answers EISDIR for a folder, macOS EPERM.
  if (err != EISDIR && err != EPERM) return Fail(err, "unlink", path);
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    int oerr = errno;
    if (oerr == ENOENT) return {};
    // Not a folder after all (or a link now): the unlink's answer stands.
    if (oerr == ENOTDIR || oerr == ELOOP) return Fail(err, "unlink", path);
    return Fail(oerr, "open", path);
  }
  // Entries may appear while we remove; a few rounds catch files written meanwhile.
  std::optional<base::Error> first;
  for (int round = 0; round < 3; ++round) {
    auto names = listNames(dir.get(), path);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) break;
    for (const auto& n : *names) {
      auto st = removeAt(dir.get(), n, path + "/" + n);
      if (!st && !first) first = st.error();
    }
    if (first) break;
  }
  dir.close();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (first) return std::unexpected(*first);
  return Fail(errno, "remove", path);
}

}  // namespace

base::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(errno, "open", path);
  auto names = listNames(fd.get(), path);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

base::Status RemoveAll(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(fmt::format("remove {}: refusing to remove this path", path));
  }
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    if (errno == ENOENT) return {};
    return Fail(errno, "open", parent);
  }
  return removeAt(dir.get(), name, path);
}

}  // namespace pelmora::fsx
