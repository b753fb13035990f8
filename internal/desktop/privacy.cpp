#include "internal/desktop/privacy.h"

#include <string>

#include "internal/base/text.h"
#include "internal/proc/proc.h"

namespace pelmora::desktop {

namespace {

constexpr std::string_view kSettingsScheme = "x-apple.systempreferences";
constexpr std::string_view kPrivacyPane = "com.apple.settings.PrivacySecurity.extension";

}  // namespace

std::string settingsAddress(std::string_view anchor) {
  return std::string(kSettingsScheme) + ":" + std::string(kPrivacyPane) + "?" + std::string(anchor);
}

base::Status openSettings(const consts::SystemTools& tools, std::string_view anchor) {
  proc::Spec spec{.path = tools.open,
                  .args = {settingsAddress(anchor)},
                  .out = proc::Output::kNull,
                  .err = proc::Output::kCapture};
  auto r = proc::Output(spec, {.timeout = kOpenSettingsTimeout});
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status ResetTCC(const consts::SystemTools& tools, std::string_view service) {
  if (service != "Accessibility" && service != "ScreenCapture") return base::Fail(errResetBad);
  proc::Spec spec{.path = tools.tccutil,
                  .args = {"reset", std::string(service), std::string(kBundleID)},
                  .out = proc::Output::kCapture,
                  .err = proc::Output::kMerge};
  auto r = proc::Run(spec, {.timeout = kResetTimeout});
  if (!r) return base::Fail(r.error());
  if (r->status.Success() && !r->timed_out) return {};
  std::string why = r->timed_out ? std::string(base::kDeadlineExceeded.name) : r->status.Text();
  return base::Fail(why + ": " + std::string(base::text::TrimSpace(r->out)));
}

}  // namespace pelmora::desktop
