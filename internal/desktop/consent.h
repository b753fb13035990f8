#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelmora::desktop {

// The person's answer to computer control, kept in `desktop-consent.json` in the app folder.
struct Consent {
  std::string Choice;   // "allowed", "later" or empty (no answer yet)
  std::string At;       // RFC 3339 in UTC with whole seconds and Z; empty when unknown
  bool Paired = false;  // paired and no answer given since; counts only with an empty choice
};

// The current time as the records write it: RFC 3339 in UTC, whole seconds, "Z".
std::string nowUTC();

// Reads the consent record; a missing, unreadable or unknown record reads as no answer.
Consent LoadConsent(const std::string& dir);
// Writes the consent record whole (an empty `at` means now).
base::Status SaveConsent(const std::string& dir, const std::string& choice, std::string at,
                         bool paired);
// Removes the consent and grant records; a missing file is no error.
base::Status ClearConsent(const std::string& dir);

// The kinds of action the person can switch off on their own, in this order: real keyboard and
// mouse input (and the real paste), and terminal commands. A kind that is not "off" is on.
inline constexpr std::string_view kGrantKinds[] = {"physical", "terminal"};
inline constexpr base::ErrorKind errUnknownGrant{"unknown grant"};
bool grantKind(std::string_view kind);

// The grant choices kept in `desktop-grants.json`: kind -> "on" or "off". Only known kinds
// with exactly "on" or "off" are kept; a missing or unreadable file gives none.
std::map<std::string, std::string> LoadGrants(const std::string& dir);
// Writes every entry of the map, each stamped now, replacing the file whole.
base::Status saveGrants(const std::string& dir, const std::map<std::string, std::string>& grants);
// Sets one kind on or off in the file; errUnknownGrant for a kind outside the list.
base::Status SaveGrant(const std::string& dir, std::string_view kind, bool on);

}  // namespace pelmora::desktop
