#pragma once

#include <string_view>

namespace pelmora::agent {

// The system prompt of every engine run: appended by every Claude run, and the developer
// instructions of every Codex run. Korean, paragraphs separated by one empty line, ending with
// one line feed; only printable characters and line feeds.
extern const std::string_view kRunInstructions;

}  // namespace pelmora::agent
