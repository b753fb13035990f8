#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/consts/consts.h"

namespace pelmora::ui {

// The text as an AppleScript string literal: backslashes doubled, double quotes escaped, the
// whole between double quotes. Nothing in the text can end the literal early.
std::string QuoteAppleScript(std::string_view text);

// Runs osascript with "-e" before each script line, to completion (dialogs wait for the
// person). Answers its standard output without surrounding white space, or its failure.
[[nodiscard]] base::Result<std::string> RunAppleScript(const consts::SystemTools& tools,
                                                       const std::vector<std::string>& lines);

}  // namespace pelmora::ui
