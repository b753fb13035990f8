#include "internal/ui/applescript.h"

#include "internal/base/text.h"
#include "internal/proc/proc.h"

namespace pelmora::ui {

std::string QuoteAppleScript(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

base::Result<std::string> RunAppleScript(const consts::SystemTools& tools,
                                         const std::vector<std::string>& lines) {
  proc::Spec spec;
  spec.path = tools.osascript;
  for (const auto& line : lines) {
    spec.args.push_back("-e");
    spec.args.push_back(line);
  }
  auto out = proc::Output(spec);
  if (!out) return std::unexpected(out.error());
  return std::string(base::text::TrimSpace(*out));
}

}  // namespace pelmora::ui
