#include "internal/desktop/consent.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::desktop {
namespace {

constexpr std::string_view kConsentFile = "desktop-consent.json";
constexpr std::string_view kGrantsFile = "desktop-grants.json";

struct consentRec {
  std::string choice;
  std::string at;
  bool paired = false;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("choice", &consentRec::choice),
                      base::json::F("at", &consentRec::at, base::json::kOmitEmpty),
                      base::json::F("paired", &consentRec::paired, base::json::kOmitEmpty));
};

std::string nowUTC() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

}  // namespace

Consent LoadConsent(const std::string& dir) {
  auto text = fsx::ReadFile(dir + "/" + std::string(kConsentFile), 1 << 20);
  if (!text) return {};
  auto rec = base::json::Decode<consentRec>(*text);
  if (!rec) return {};
  if (rec->choice.empty()) return {.Paired = rec->paired};
  if (rec->choice == "allowed" || rec->choice == "later") {
    return {.Choice = rec->choice, .At = rec->at};
  }
  return {};
}

base::Status SaveConsent(const std::string& dir, const std::string& choice, std::string at,
                         bool paired) {
  if (at.empty()) at = nowUTC();
  std::string text = base::json::Encode(consentRec{choice, at, paired});
  if (auto st = fsx::MkdirAll(dir, 0755); !st) return st;
  std::string target = dir + "/" + std::string(kConsentFile);
  return fsx::WriteFileAtomic(target, text, 0600,
                              target + "." + std::to_string(::getpid()) + ".tmp");
}

base::Status ClearConsent(const std::string& dir) {
  std::vector<base::Error> errs;
  for (std::string_view name : {kConsentFile, kGrantsFile}) {
    auto st = fsx::Remove(dir + "/" + std::string(name));
    if (!st && !st.error().Is(fsx::kNotExist)) errs.push_back(st.error());
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return base::Fail(errs[0]);
  return base::Fail(base::Error::Join(std::move(errs)));
}

}  // namespace pelmora::desktop
