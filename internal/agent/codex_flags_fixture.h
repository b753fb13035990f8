#pragma once

// The switch arguments every Codex run carries, spelled out, for the tests that check a Codex
// command line (the app's and the engines tool's).

#include <string>
#include <vector>

#include "internal/agent/instructions.h"

namespace pelmora::agent::testing {

inline std::vector<std::string> CodexFlags() {
  std::vector<std::string> a;
  for (const char* f :
       {"shell_tool", "unified_exec", "view_image", "browser_use", "browser_use_external",
        "computer_use", "apps", "plugins", "image_generation", "hooks", "goals", "in_app_browser",
        "sleep_tool", "tool_suggest", "remote_plugin", "multi_agent", "multi_agent_v2"}) {
    a.push_back("--disable");
    a.push_back(f);
  }
  std::string instructions;
  for (char c : kRunInstructions) {
    if (c == '\n') {
      instructions += "\\n";
    } else {
      instructions += c;
    }
  }
  a.insert(a.end(), {"-c", R"(web_search="disabled")", "-c",
                     "developer_instructions=\"" + instructions + "\"", "-c",
                     R"(mcp_servers.pelmora.default_tools_approval_mode="approve")"});
  return a;
}

}  // namespace pelmora::agent::testing
