#pragma once

// Test-only: what the tests of the chat manager against the development service share: Claude
// Code's lines of a tool step, and the comparison of the service's copy of a chat with its file.

#include <string>
#include <string_view>

#include "internal/appchat/item.h"
#include "internal/appchat/store.h"
#include "internal/base/json.h"
#include "internal/testkit/devservice/devservice.h"

namespace pelmora::appchat::testing {

// Claude Code calling one of the service's tools, and the tool's answer.
inline std::string ToolUse(std::string_view name) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"mcp__pelmora__)" +
         std::string(name) + R"(","input":{"url":"https://shop.example.com/"}}]}})";
}
inline std::string ToolResult(bool error) {
  return std::string(
             R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"t1","type":"tool_result","content":"x","is_error":)") +
         (error ? "true" : "false") + "}]}}";
}

// Where the service's copy of the chat departs from its file: "" when the service holds exactly
// the file's items, one for one in their upload form (language `ko`), and knows no run of it.
inline std::string ServiceDiff(const testkit::DevService& svc, const std::string& chatsDir,
                               const std::string& id) {
  auto file = store(chatsDir).load(id);
  if (!file) return "no chat file: " + file.error().Text();
  auto held = svc.Chat(id);
  if (!held) return "the service has no such chat";
  if (held->running) return "the service thinks the chat runs";
  for (size_t i = 0; i < file->Items.size() || i < held->items.size(); ++i) {
    const std::string want =
        i < file->Items.size() ? base::json::Encode(file->Items[i].forUpload("ko")) : "(none)";
    const std::string got = i < held->items.size() ? held->items[i] : "(none)";
    if (want != got) {
      return "item " + std::to_string(i) + ": the file has " + want + ", the service " + got;
    }
  }
  return "";
}

}  // namespace pelmora::appchat::testing
