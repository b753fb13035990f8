#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "internal/fsx/fsx.h"
#include "internal/fsx/sys.h"

namespace pelmora::fsx {

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// Reads an open file to its end.
base::Result<std::string> readOpen(Fd fd, const std::string& path, size_t max_bytes,
                                   bool regular_only) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(errno, "stat", path);
  if (regular_only && !S_ISREG(st.st_mode)) {
    return base::Fail(kNotRegular, fmt::format("read {}: not a regular file", path));
  }
  if (S_ISDIR(st.st_mode)) return Fail(EISDIR, "read", path);
  std::string out;
  if (st.st_size > 0) {
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return tooLarge(path, max_bytes);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  // Read to the end rather than trusting the size: files may grow, and some report none.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno, "read", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return tooLarge(path, max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(errno, "open", path);
  return readOpen(std::move(fd), path, max_bytes, false);
}

base::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a pipe without a writer would wait for one; a regular file ignores it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return Fail(errno, "open", path);
  return readOpen(std::move(fd), path, max_bytes, true);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return Fail(errno, "open", path);
  if (::fchmod(fd.get(), mode) != 0) return Fail(errno, "chmod", path);
  if (!WriteAll(fd.get(), data)) return Fail(errno, "write", path);
  if (fd.close() != 0) return Fail(errno, "close", path);
  return {};
}

bool FileSink::Write(std::string_view piece) {
  if (err_ != 0) return false;
  if (WriteAll(fd_, piece)) return true;
  err_ = errno != 0 ? errno : EIO;
  return false;
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             const std::string& tmp_path, Flush flush) {
  return WriteFileAtomic(
      path, [data](FileSink& sink) { sink.Write(data); }, mode, tmp_path, flush);
}

base::Status WriteFileAtomic(const std::string& path, const std::function<void(FileSink&)>& fill,
                             mode_t mode, const std::string& tmp_path, Flush flush) {
  Fd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return Fail(errno, "open", tmp_path);
  // From here on the temporary file is ours: every failure removes it.
  auto fail = [&](int err, const char* op, const std::string& p) -> base::Status {
    fd.close();
    ::unlink(tmp_path.c_str());
    return Fail(err, op, p);
  };
  // A temporary file left from before keeps its old mode through O_TRUNC, and a new one is
  // created under the file-creation mask; either way the target must end with exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno, "chmod", tmp_path);
  FileSink sink(fd.get());
  fill(sink);
  if (sink.error() != 0) return fail(sink.error(), "write", tmp_path);
  if (flush == Flush::kToDisk && ::fsync(fd.get()) != 0) return fail(errno, "sync", tmp_path);
  if (fd.close() != 0) return fail(errno, "close", tmp_path);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    return Fail(err, "rename", tmp_path + " " + path);
  }
  return {};
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(errno, "rename", from + " " + to);
  return {};
}

base::Status Exchange(const std::string& a, const std::string& b) {
#if defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) {
    return Fail(errno, "exchange", a + " " + b);
  }
#else
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return Fail(errno, "exchange", a + " " + b);
  }
#endif
  return {};
}

base::Status Remove(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return Fail(errno, "remove", path);
  return {};
}

namespace {

// Answers true/false for a path that is there / missing; other failures are errors.
base::Result<bool> probe(const std::string& path, bool follow, bool (*want)(mode_t)) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT) return false;
    return Fail(errno, follow ? "stat" : "lstat", path);
  }
  return want(st.st_mode);
}

}  // namespace

base::Result<bool> Exists(const std::string& path) {
  return probe(path, false, [](mode_t) { return true; });
}

base::Result<bool> IsRegularFile(const std::string& path) {
  return probe(path, true, [](mode_t m) { return S_ISREG(m); });
}

base::Result<bool> IsDir(const std::string& path) {
  return probe(path, true, [](mode_t m) { return S_ISDIR(m); });
}

}  // namespace pelmora::fsx
