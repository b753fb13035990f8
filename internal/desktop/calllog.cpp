#include "internal/desktop/calllog.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/timestamp.h"
#include "internal/fsx/fsx.h"

namespace pelmora::desktop {

namespace {

// 500 lines of entries are far smaller; a larger file is damaged and counts as empty.
constexpr size_t kMaxLogBytes = 64 << 20;

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Status appendLog(const std::string& dir, logEntry entry,
                       std::chrono::system_clock::time_point now) {
  entry.at = base::LocalTimestamp(now);
  std::string line = base::json::Encode(entry);

  std::lock_guard lk(logMu());
  if (auto st = fsx::MkdirAll(dir, 0755); !st) return st;
  const std::string path = fsx::Join(dir, kCallLog);
  std::string content = fsx::ReadFile(path, kMaxLogBytes).value_or("");
  while (!content.empty() && content.back() == '\n') content.pop_back();
  std::vector<std::string_view> lines;
  for (std::string_view rest = content; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  lines.push_back(line);
  size_t from = lines.size() > kCallLogLines ? lines.size() - kCallLogLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return fsx::WriteFileAtomic(path, out, 0600, path + "." + std::to_string(::getpid()) + ".tmp");
}

}  // namespace pelmora::desktop
