#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/consts/consts.h"

namespace pelmora::ui {

// The person's language: "ko" or "en". It is text because it travels as text (to the window
// page, the terminal service, chat runs) and readers of other languages fall back to English.
using Lang = std::string;
inline constexpr std::string_view kKo = "ko";
inline constexpr std::string_view kEn = "en";

// Reads one environment variable ("" when unset).
using Getenv = std::function<std::string(const std::string&)>;

// The person's language, decided once at start; the first rule that gives one wins:
//  1. PELMORA_UPDATER_LANG when it is exactly "ko" or "en";
//  2. on macOS, the first of the system's preferred languages (`defaults read -g
//     AppleLanguages`, given at most `limit`, zero meaning 10 s, so that a hung system program
//     cannot stall start-up);
//  3. the first of LC_ALL, LC_MESSAGES and LANG that is not empty;
//  4. "en".
// A value gives "ko" when, in lower case, it begins with "ko"; any other value gives "en".
Lang DetectLang(std::string_view goos, const Getenv& getenv,
                const consts::SystemTools& tools = consts::Tools(), base::Duration limit = {});

// The first entry of `defaults read -g AppleLanguages` output ("(\n    \"ko-KR\",\n ...)"
// gives "ko-KR"); empty when there is none.
std::string firstAppleLanguage(std::string_view output);

}  // namespace pelmora::ui
