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

struct grantRec {
  std::string choice;
  std::string at;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("choice", &grantRec::choice),
                      base::json::F("at", &grantRec::at, base::json::kOmitEmpty));
};

// A record of the app folder replaced whole: a temporary file beside it named with our process
// id, mode 0600, renamed over it; the folder made with mode 0755 when missing.
base::Status writeRecord(const std::string& dir, std::string_view name, std::string_view text) {
  if (auto st = fsx::MkdirAll(dir, 0755); !st) return st;
  std::string target = dir + "/" + std::string(name);
  return fsx::WriteFileAtomic(target, text, 0600,
                              target + "." + std::to_string(::getpid()) + ".tmp");
}

}  // namespace

std::string nowUTC() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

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
  return writeRecord(dir, kConsentFile, base::json::Encode(consentRec{choice, at, paired}));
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

bool grantKind(std::string_view kind) {
  for (std::string_view k : kGrantKinds) {
    if (k == kind) return true;
  }
  return false;
}

std::map<std::string, std::string> LoadGrants(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto text = fsx::ReadFile(dir + "/" + std::string(kGrantsFile), 1 << 20);
  if (!text) return out;
  auto recs = base::json::Decode<std::map<std::string, grantRec>>(*text);
  if (!recs) return out;
  for (auto& [kind, rec] : *recs) {
    if (grantKind(kind) && (rec.choice == "on" || rec.choice == "off")) out[kind] = rec.choice;
  }
  return out;
}

base::Status saveGrants(const std::string& dir, const std::map<std::string, std::string>& grants) {
  const std::string at = nowUTC();
  std::map<std::string, grantRec> recs;
  for (const auto& [kind, choice] : grants) recs[kind] = grantRec{choice, at};
  return writeRecord(dir, kGrantsFile, base::json::Encode(recs));
}

base::Status SaveGrant(const std::string& dir, std::string_view kind, bool on) {
  if (!grantKind(kind)) return base::Fail(errUnknownGrant);
  auto grants = LoadGrants(dir);
  grants[std::string(kind)] = on ? "on" : "off";
  return saveGrants(dir, grants);
}

}  // namespace pelmora::desktop
