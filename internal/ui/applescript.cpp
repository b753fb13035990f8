#include "internal/ui/applescript.h"

#include "internal/proc/proc.h"

namespace pelmora::ui {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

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
  return std::string(trimSpace(*out));
}

}  // namespace pelmora::ui
