#pragma once

#include <string_view>

namespace pelmora::agent {

// The fixed run instructions: the system prompt every engine run gets (Claude Code through
// prompts/claude.md or a run prompt file, Codex as its developer instructions). Korean, eight
// paragraphs separated by one empty line, ending with one line feed.
extern const std::string_view kRunInstructions;

}  // namespace pelmora::agent
