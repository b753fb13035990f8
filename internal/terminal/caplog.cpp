#include "internal/terminal/caplog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "internal/base/random.h"
#include "internal/fsx/fsx.h"

namespace pelmora::terminal {
namespace {

constexpr size_t kTrimPiece = 65536;

bool isCont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Up to three continuation bytes at the start, which belong to a character cut in front.
std::string_view skipCont(std::string_view s) {
  size_t i = 0;
  while (i < 3 && i < s.size() && isCont(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

std::string omitted(int64_t n) { return fmt::format("\n\u2026 ({} bytes omitted) \u2026\n", n); }

base::Error sysErr(std::string_view op, const std::string& path, int e) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

}  // namespace

size_t completeLen(std::string_view b) {
  const size_t n = b.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    size_t i = n - back;
    auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) return n;
    if (c < 0xC0) continue;
    size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
    } else {
      return n;  // never a lead byte
    }
    if (back >= need) return n;
    if (back >= 2) {
      auto c1 = static_cast<unsigned char>(b[i + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      if (c1 < lo || c1 > hi) return n;
    }
    if (back >= 3 && !isCont(static_cast<unsigned char>(b[i + 2]))) return n;
    return i;
  }
  return n;
}

std::string joinCut(std::string_view head, std::string_view tail, int64_t total) {
  head = head.substr(0, completeLen(head));
  tail = skipCont(tail);
  int64_t left = total - static_cast<int64_t>(head.size()) - static_cast<int64_t>(tail.size());
  std::string out;
  out.reserve(head.size() + tail.size() + 48);
  out.append(head);
  out.append(omitted(left));
  out.append(tail);
  return out;
}

std::string randID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 8> raw{};
  if (!base::RandomBytes(raw)) {
    // The system's source does not fail on a working system; should it, the id need only be
    // unique among the logs of one folder.
    std::random_device rd;
    for (auto& c : raw) c = static_cast<unsigned char>(rd());
  }
  std::string id;
  for (unsigned char c : raw) id.push_back(kAlphabet[c % kAlphabet.size()]);
  return id;
}

base::Result<std::shared_ptr<capLog>> capLog::create(const std::string& dir,
                                                     const std::string& name) {
  if (auto st = fsx::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  std::string path = fsx::Join(dir, name + ".log");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(sysErr("open", path, errno));
  (void)::fchmod(fd, 0600);
  return std::shared_ptr<capLog>(new capLog(fd, std::move(path)));
}

capLog::~capLog() {
  if (fd_ >= 0) ::close(fd_);
}

void capLog::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (err_ || fd_ < 0 || data.empty()) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, size_ + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = sysErr("write", path_, errno);
      size_ += static_cast<int64_t>(done);
      return;
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(data.size());
  if (size_ > kLogCap) trimLocked();
}

void capLog::trimLocked() {
  if (buf_.empty()) buf_.resize(kTrimPiece);
  const int64_t from = size_ - kLogKeep;
  int64_t copied = 0;
  while (copied < kLogKeep) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kTrimPiece, kLogKeep - copied));
    ssize_t n = ::pread(fd_, buf_.data(), want, from + copied);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = sysErr("read", path_, errno);
      return;
    }
    if (n == 0) break;
    size_t w = 0;
    while (w < static_cast<size_t>(n)) {
      ssize_t m = ::pwrite(fd_, buf_.data() + w, static_cast<size_t>(n) - w, copied + w);
      if (m < 0) {
        if (errno == EINTR) continue;
        err_ = sysErr("write", path_, errno);
        return;
      }
      w += static_cast<size_t>(m);
    }
    copied += n;
  }
  if (::ftruncate(fd_, copied) != 0) {
    err_ = sysErr("truncate", path_, errno);
    return;
  }
  dropped_ += size_ - copied;
  size_ = copied;
}

std::string capLog::readAtLocked(int64_t off, int64_t count) {
  std::string out;
  if (count <= 0) return out;
  int fd = fd_;
  bool own = false;
  if (fd < 0) {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return out;
    own = true;
  }
  out.resize(static_cast<size_t>(count));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (own) ::close(fd);
  return out;
}

capLog::Piece capLog::readSince(int64_t since, bool final) {
  std::lock_guard lk(mu_);
  const int64_t end = dropped_ + size_;
  const int64_t start = std::max(since, dropped_);
  const bool lost = start > since;
  Piece p;
  if (start >= end) {
    p.next = std::max(since, end);
    p.cut = lost;
    return p;
  }
  if (end - start <= kReadHead + kReadTail) {
    std::string b = readAtLocked(start - dropped_, end - start);
    if (!final) b.resize(completeLen(b));
    if (!lost) {
      p.next = start + static_cast<int64_t>(b.size());
      p.text = std::move(b);
      return p;
    }
    p.next = start + static_cast<int64_t>(b.size());
    p.text = omitted(start - since);
    p.text.append(skipCont(b));
    p.cut = true;
    return p;
  }
  std::string head = readAtLocked(start - dropped_, kReadHead);
  std::string tail = readAtLocked(end - kReadTail - dropped_, kReadTail);
  if (!final) tail.resize(completeLen(tail));
  std::string_view h = head;
  if (lost) h = skipCont(h);
  const int64_t next = end - kReadTail + static_cast<int64_t>(tail.size());
  p.text = joinCut(h, tail, next - since);
  p.next = next;
  p.cut = true;
  return p;
}

base::Status capLog::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(sysErr("close", path_, errno));
  return {};
}

}  // namespace pelmora::terminal
