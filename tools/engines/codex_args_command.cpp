#include "tools/engines/codex_args_command.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/agent/codex_args.h"
#include "internal/base/json.h"

namespace pelmora::engines {
namespace {

constexpr std::string_view kCodexArgsUsage =
    R"(usage: pelmora-engines codex-args --work DIR --mcp-url URL [--resume REF] [--model ID] [--image PATH]...

Prints the arguments of one Codex turn (after the executable) as one JSON array of strings:
a new session in DIR, or the session REF resumed; the run's tool endpoint URL; the model;
each image file as --image=PATH, in order.
)";

int codexArgsUsage(std::string_view problem) {
  std::fprintf(stderr, "pelmora-engines codex-args: %.*s\n\n%.*s", static_cast<int>(problem.size()),
               problem.data(), static_cast<int>(kCodexArgsUsage.size()), kCodexArgsUsage.data());
  return 2;
}

}  // namespace

int CodexArgsCommand(std::span<const std::string> args) {
  std::optional<std::string> work, url;
  std::string resume, model;
  std::vector<std::string> images;
  for (size_t i = 0; i < args.size(); i += 2) {
    std::string_view a = args[i];
    if (a != "--work" && a != "--mcp-url" && a != "--resume" && a != "--model" && a != "--image") {
      return codexArgsUsage("unexpected argument " + args[i]);
    }
    if (i + 1 >= args.size()) return codexArgsUsage(args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (a == "--work") {
      work = value;
    } else if (a == "--mcp-url") {
      url = value;
    } else if (a == "--resume") {
      resume = value;
    } else if (a == "--model") {
      model = value;
    } else {
      images.push_back("--image=" + value);
    }
  }
  if (!work) return codexArgsUsage("--work is required");
  if (!url) return codexArgsUsage("--mcp-url is required");
  std::vector<std::string> out = agent::codexArgs(resume, model, images, *work, *url);
  std::string line = base::json::Encode(out);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace pelmora::engines
