#include "internal/devicename/devicename.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/proc/proc.h"

namespace pelmora::devicename {
namespace {

namespace text = base::text;

constexpr size_t kMaxRunes = 64;
constexpr std::string_view kLocalSuffix = ".local";

// White-space runs become single blanks, the ends are trimmed, and the name is cut to
// kMaxRunes characters without leaving a blank at its end.
std::string clean(std::string_view name) {
  std::string out = text::CollapseSpace(name);
  if (text::CountRunes(out) > kMaxRunes)
    out = std::string(text::TrimSpace(text::CutRunes(out, kMaxRunes)));
  return out;
}

std::string computerName(const consts::SystemTools& tools, base::Duration timeout) {
  proc::Spec spec{
      .path = tools.scutil,
      .args = {"--get", "ComputerName"},
      .err = proc::Output::kNull,
      .drain = std::chrono::seconds(1),
  };
  auto out =
      proc::Output(spec, {.timeout = timeout > base::Duration::zero() ? timeout : kDefaultTimeout,
                          .stop_signal = SIGKILL});
  if (!out) return {};
  return std::string(text::TrimSpace(*out));
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Facts Read(const consts::SystemTools& tools, base::Duration timeout) {
  return Facts{.computer_name = computerName(tools, timeout), .host_name = hostName()};
}

std::string Pick(std::string_view goos, const Facts& facts) {
  if (goos != "darwin") return {};
  std::string name = clean(facts.computer_name);
  if (!name.empty()) return name;
  std::string_view host = text::TrimSpace(facts.host_name);
  if (host.ends_with(kLocalSuffix)) host.remove_suffix(kLocalSuffix.size());
  return clean(host);
}

}  // namespace pelmora::devicename
