#include "internal/terminal/history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"

namespace pelmora::terminal {
namespace {

constexpr size_t kHistoryCommandChars = 500;
constexpr size_t kMaxLines = 1000;
// The history never holds more than 1000 lines, each a few KiB at most.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

// Serialises every read and write of the history in this process.
std::mutex& historyMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string_view> historyLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= content.size()) {
    auto nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == content.npos ? content.npos : nl - pos);
    if (!base::text::TrimSpace(line).empty()) lines.push_back(line);
    if (nl == content.npos) break;
    pos = nl + 1;
  }
  return lines;
}

base::Result<std::string> readHistoryFile(const std::string& path) {
  auto content = fsx::ReadFile(path, kMaxFileBytes);
  if (!content) {
    if (content.error().Is(fsx::kNotExist)) return std::string();
    return base::Fail(content.error());
  }
  return content;
}

}  // namespace

std::string historyTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  if (secs > t) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

base::Status AppendHistory(const std::string& dir, HistoryEntry e) {
  e.command = std::string(base::text::CutRunes(e.command, kHistoryCommandChars));
  std::string line = base::json::Encode(e);
  line.push_back('\n');

  std::lock_guard lk(historyMu());
  if (auto st = fsx::MkdirAll(dir, 0700); !st) return st;
  const std::string path = fsx::Join(dir, kHistoryFile);
  auto content = readHistoryFile(path);
  if (!content) return base::Fail(content.error());
  auto lines = historyLines(*content);
  if (lines.size() >= kMaxLines || (!content->empty() && content->back() != '\n')) {
    size_t from = lines.size() >= kMaxLines ? lines.size() - (kMaxLines - 1) : 0;
    std::string next;
    for (size_t i = from; i < lines.size(); i++) {
      next.append(lines[i]);
      next.push_back('\n');
    }
    next.append(line);
    return fsx::WriteFileAtomic(path, next, 0600, path + ".tmp");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  int werr = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  int cerr = ::close(fd) != 0 ? errno : 0;
  if (werr != 0) return base::Fail(fmt::format("write {}: {}", path, std::strerror(werr)));
  if (cerr != 0) return base::Fail(fmt::format("close {}: {}", path, std::strerror(cerr)));
  return {};
}

base::Result<std::vector<HistoryEntry>> ReadHistory(const std::string& dir, size_t n) {
  std::string content;
  {
    std::lock_guard lk(historyMu());
    auto got = readHistoryFile(fsx::Join(dir, kHistoryFile));
    if (!got) return base::Fail(got.error());
    content = std::move(*got);
  }
  std::vector<HistoryEntry> out;
  auto lines = historyLines(content);
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it) {
    auto e = base::json::Decode<HistoryEntry>(*it);
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace pelmora::terminal
