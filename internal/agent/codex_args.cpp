#include "internal/agent/codex_args.h"

#include <fmt/format.h>

#include <array>

#include "internal/agent/instructions.h"
#include "internal/base/text.h"

namespace pelmora::agent {
namespace {

// Codex features no chat turn may use: the engine acts only through the service's tools.
constexpr std::array<std::string_view, 17> kDisabledFeatures = {
    "shell_tool",   "unified_exec",   "view_image", "browser_use",      "browser_use_external",
    "computer_use", "apps",           "plugins",    "image_generation", "hooks",
    "goals",        "in_app_browser", "sleep_tool", "tool_suggest",     "remote_plugin",
    "multi_agent",  "multi_agent_v2"};

}  // namespace

std::string quoteConfigString(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (size_t i = 0; i < s.size();) {
    base::text::DecodedRune d = base::text::DecodeRune(s, i);
    char32_t r = d.rune;
    switch (r) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          q += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else if (d.size == 1 && r == base::text::kReplacementChar) {
          base::text::AppendRune(q, r);  // configuration text must be valid UTF-8
        } else {
          q.append(s.substr(i, d.size));
        }
    }
    i += d.size;
  }
  q += '"';
  return q;
}

std::vector<std::string> codexFlags() {
  std::vector<std::string> args;
  args.reserve(2 * kDisabledFeatures.size() + 6);
  for (std::string_view f : kDisabledFeatures) {
    args.emplace_back("--disable");
    args.emplace_back(f);
  }
  args.emplace_back("-c");
  args.emplace_back(R"(web_search="disabled")");
  args.emplace_back("-c");
  args.emplace_back("developer_instructions=" + quoteConfigString(kRunInstructions));
  args.emplace_back("-c");
  args.emplace_back(R"(mcp_servers.pelmora.default_tools_approval_mode="approve")");
  return args;
}

std::vector<std::string> codexArgs(std::string_view sessionRef, std::string_view model,
                                   std::span<const std::string> images, std::string_view work,
                                   std::string_view mcpURL) {
  std::vector<std::string> args;
  if (sessionRef.empty()) {
    args = {"exec", "--json", "-s", "read-only", "--skip-git-repo-check", "-C", std::string(work)};
  } else {
    args = {
        "exec", "resume", "--json", "--skip-git-repo-check", "-c", R"(sandbox_mode="read-only")"};
  }
  std::vector<std::string> flags = codexFlags();
  args.insert(args.end(), std::make_move_iterator(flags.begin()),
              std::make_move_iterator(flags.end()));
  args.emplace_back("-c");
  args.emplace_back("mcp_servers.pelmora.url=" + quoteConfigString(mcpURL));
  if (!model.empty()) {
    args.emplace_back("-m");
    args.emplace_back(model);
  }
  args.insert(args.end(), images.begin(), images.end());
  if (!sessionRef.empty()) args.emplace_back(sessionRef);
  args.emplace_back("-");
  return args;
}

}  // namespace pelmora::agent
