#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/apply/version.h"
#include "internal/fsx/fsx.h"
#include "internal/selfupdate/self.h"

namespace pelmora::selfupdate {
namespace {

base::Error sysError(const char* op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes src's content into the open file, then flushes it to disk.
base::Status copyInto(int in, const std::string& src, int out, const std::string& dst) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("read", src, errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(sysError("write", dst, errno));
      off += w;
    }
  }
  if (::fsync(out) != 0) return base::Fail(sysError("sync", dst, errno));
  return {};
}

bool isDevVersion(const std::string& v) { return v.empty() || v == "dev"; }

}  // namespace

SwapOps DefaultSwapOps() {
  return SwapOps{.Rename = fsx::Rename, .Exchange = fsx::Exchange, .RemoveAll = fsx::RemoveAll};
}

base::Status swapDir(const std::string& next, const std::string& target, const SwapOps& ops) {
  const std::string old = target + ".old";
  const bool existed = fsx::Exists(target).value_or(true);
  if (!existed) {
    if (auto in = ops.Rename(next, target); !in) {
      (void)ops.RemoveAll(next);
      return in;
    }
    // Only now: until the new copy was in, an orphaned ".old" was the one complete copy.
    (void)ops.RemoveAll(old);
    return {};
  }
  // A leftover of an earlier swap; the installed copy is complete.
  (void)ops.RemoveAll(old);
  // One step, so that a kill at any moment leaves an installed copy, the old or the new.
  if (auto swapped = ops.Exchange(next, target); !swapped) {
    (void)ops.RemoveAll(next);
    return swapped;
  }
  // `next` now holds the previous copy: out of the way first, so a removal cut short leaves a
  // ".old" that the next clean-up takes, never a half copy under the name of a new one.
  if (ops.Rename(next, old)) {
    (void)ops.RemoveAll(old);
  } else {
    (void)ops.RemoveAll(next);
  }
  return {};
}

base::Status copyExe(const std::string& src, const std::string& target) {
  std::string dir = std::filesystem::path(target).parent_path().string();
  if (auto made = fsx::MkdirAll(dir.empty() ? "." : dir, 0755); !made) return made;
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::Fail(sysError("open", src, errno));

  const std::string next = target + ".new";
  auto written = [&]() -> base::Status {
    Fd out{::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755)};
    if (out.fd < 0) return base::Fail(sysError("open", next, errno));
    if (auto copied = copyInto(in.fd, src, out.fd, next); !copied) return copied;
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return base::Fail(sysError("close", next, errno));
    if (::chmod(next.c_str(), 0755) != 0) return base::Fail(sysError("chmod", next, errno));
    return {};
  }();
  if (!written) {
    (void)fsx::RemoveAll(next);
    return written;
  }
  auto moved = fsx::Rename(next, target);
  if (!moved) (void)fsx::RemoveAll(next);
  return moved;
}

base::Status Self::installBundle(const std::string& src, bool checkAgain) const {
  const std::string target = bundlePath();
  const std::string next = target + ".new";
  // A leftover ".new" that cannot go would be merged into by the copy: stop instead.
  if (auto gone = fsx::RemoveAll(next); !gone) return gone;
  std::string parent = std::filesystem::path(target).parent_path().string();
  if (auto made = fsx::MkdirAll(parent, 0755); !made) return made;
  if (auto copied = exec(Tools.ditto, {src, next}); !copied) {
    (void)fsx::RemoveAll(next);
    return copied;
  }
  (void)exec(Tools.xattr, {"-dr", "com.apple.quarantine", next});
  if (checkAgain) {
    if (auto ok = verify(next); !ok) {
      (void)fsx::RemoveAll(next);
      return ok;
    }
  }
  return swapDir(next, target);
}

InstallAnswer Self::Install() const {
  const std::string exe = InstalledExe();
  auto cur = current();
  if (!cur) return {"", base::Fail(cur.error())};
  if (samePath(*cur, exe)) return {exe, {}};
  if (!isDevVersion(Current)) {
    std::string installed = InstalledVersion();
    if (!installed.empty() && apply::CompareVersions(installed, Current) > 0) {
      return {exe,
              base::Fail(base::Error(ErrInstalledNewer,
                                     fmt::format("{}: 설치본 {}, 이 사본 {}",
                                                 ErrInstalledNewer.name, installed, Current)))};
    }
  }
  if (auto bundle = bundleOf(*cur)) return {exe, installBundle(*bundle, false)};
  if (auto copied = copyExe(*cur, exe); !copied) return {"", copied};
  return {exe, {}};
}

}  // namespace pelmora::selfupdate
