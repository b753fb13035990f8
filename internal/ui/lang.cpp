#include "internal/ui/lang.h"

#include <cctype>
#include <chrono>

#include "internal/base/text.h"
#include "internal/proc/proc.h"

namespace pelmora::ui {

namespace {

constexpr auto kDefaultsLimit = std::chrono::seconds(10);

Lang fromValue(std::string_view v) {
  if (v.size() >= 2 && std::tolower(static_cast<unsigned char>(v[0])) == 'k' &&
      std::tolower(static_cast<unsigned char>(v[1])) == 'o') {
    return Lang(kKo);
  }
  return Lang(kEn);
}

// The system's first preferred language, or "" when `defaults` fails or names none.
std::string preferredLanguage(const consts::SystemTools& tools, base::Duration limit) {
  proc::Spec spec;
  spec.path = tools.defaults;
  spec.args = {"read", "-g", "AppleLanguages"};
  spec.err = proc::Output::kNull;
  proc::RunOptions opts;
  opts.timeout = limit == base::Duration::zero() ? kDefaultsLimit : limit;
  auto r = proc::Run(spec, opts);
  if (!r || !r->status.Success() || r->timed_out) return {};
  return firstAppleLanguage(r->out);
}

}  // namespace

std::string firstAppleLanguage(std::string_view s) {
  s = base::text::TrimSpace(s);
  if (s.starts_with('(')) s.remove_prefix(1);
  s = base::text::TrimSpace(s);
  s = s.substr(0, s.find(','));
  s = s.substr(0, s.find('\n'));
  s = base::text::TrimSpace(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

Lang DetectLang(std::string_view goos, const Getenv& getenv, const consts::SystemTools& tools,
                base::Duration limit) {
  std::string forced = getenv("PELMORA_UPDATER_LANG");
  if (forced == kKo || forced == kEn) return forced;
  if (goos == "darwin") {
    std::string first = preferredLanguage(tools, limit);
    if (!first.empty()) return fromValue(first);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = getenv(name);
    if (!v.empty()) return fromValue(v);
  }
  return Lang(kEn);
}

}  // namespace pelmora::ui
