#pragma once

#include <string>

#include "internal/base/error.h"

namespace pelmora::desktop {

// The person's answer to computer control, kept in `desktop-consent.json` in the app folder.
struct Consent {
  std::string Choice;   // "allowed", "later" or empty (no answer yet)
  std::string At;       // RFC 3339 in UTC with whole seconds and Z; empty when unknown
  bool Paired = false;  // paired and no answer given since; counts only with an empty choice
};

// Reads the consent record; a missing, unreadable or unknown record reads as no answer.
Consent LoadConsent(const std::string& dir);
// Writes the consent record whole (an empty `at` means now).
base::Status SaveConsent(const std::string& dir, const std::string& choice, std::string at,
                         bool paired);
// Removes the consent and grant records; a missing file is no error.
base::Status ClearConsent(const std::string& dir);

}  // namespace pelmora::desktop
