#include "internal/state/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/timestamp.h"
#include "internal/fsx/fsx.h"

namespace pelmora::state {

namespace {

constexpr size_t kKeepLines = 500;
// A log larger than this is damaged beyond use (500 lines of sane messages are far smaller):
// it counts as unreadable, that is empty, and is replaced by the new line.
constexpr size_t kMaxLogBytes = 64 << 20;
constexpr int kRemoveAttempts = 10;
constexpr auto kRemoveRetryWait = std::chrono::milliseconds(20);

std::mutex& appendMu() {
  static std::mutex mu;
  return mu;
}

bool isBreak(char c) { return c == '\n' || c == '\r'; }

// The message as one line: trailing breaks cut, inner ones (LF, CRLF or a lone CR) as " / ".
std::string oneLine(std::string_view msg) {
  while (!msg.empty() && isBreak(msg.back())) msg.remove_suffix(1);
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (!isBreak(c)) {
      out += c;
      continue;
    }
    if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
    out += " / ";
  }
  return out;
}

}  // namespace

base::Status AppendLogAtForTesting(const std::string& folder, std::string_view message,
                                   std::chrono::system_clock::time_point now) {
  std::lock_guard lock(appendMu());
  if (auto st = fsx::MkdirAll(folder, 0755); !st) return st;
  std::string path = fsx::Join(folder, "update.log");

  std::string content = fsx::ReadFile(path, kMaxLogBytes).value_or("");
  while (!content.empty() && isBreak(content.back())) content.pop_back();
  std::vector<std::string_view> lines;
  for (std::string_view rest = content; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string line = base::LocalTimestamp(now) + " " + oneLine(message);
  lines.push_back(line);
  size_t first = lines.size() > kKeepLines ? lines.size() - kKeepLines : 0;

  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  std::string tmp = fsx::Join(folder, fmt::format("update.log.{}.tmp", ::getpid()));
  return fsx::WriteFileAtomic(path, out, 0644, tmp);
}

base::Status AppendLog(const std::string& folder, std::string_view message) {
  return AppendLogAtForTesting(folder, message, std::chrono::system_clock::now());
}

LogGuard::LogGuard(base::Duration remove_retry_wait)
    : retryWait_(remove_retry_wait == base::Duration::zero() ? kRemoveRetryWait
                                                             : remove_retry_wait) {}

void LogGuard::log(const std::string& dir, std::string_view message) {
  if (gone_.load()) return;
  std::shared_lock lock(logMu_);
  if (gone_.load()) return;
  if (auto st = AppendLog(dir, message); !st) {
    // A full disk or a folder gone bad: the line goes to standard error instead (the login
    // item's own log), with why the app log did not take it.
    const std::string line = fmt::format("{} 앱 로그를 못 씀 ({}): {}\n",
                                         base::LocalTimestamp(std::chrono::system_clock::now()),
                                         oneLine(st.error().Text()), oneLine(message));
    (void)fsx::WriteAll(STDERR_FILENO, line);
  }
}

base::Status LogGuard::removeDataDir(const std::string& folder) {
  // Never remove "everything" by accident: a folder we would remove is always an absolute
  // path below the root.
  std::string_view p = folder;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p.front() != '/' || p == "/") {
    return base::Fail(fmt::format("지울 수 없는 폴더 경로: \"{}\"", folder));
  }
  // Set before taking the lock: readers of a shared_mutex may be preferred, and writers that
  // keep coming would starve the removal. Writers check the flag first, so the ones already
  // writing finish and no new one starts; once the lock is ours, none is left.
  gone_.store(true);
  std::unique_lock lock(logMu_);
  base::Status last;
  for (int i = 0; i < kRemoveAttempts; ++i) {
    last = fsx::RemoveAll(folder);
    if (last) return last;
    std::this_thread::sleep_for(retryWait_);
  }
  return last;
}

}  // namespace pelmora::state
