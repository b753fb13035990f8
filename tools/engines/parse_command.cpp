#include "tools/engines/parse_command.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "internal/agent/claude_parser.h"
#include "internal/agent/codex_parser.h"
#include "internal/agent/lines.h"
#include "internal/base/json.h"

namespace pelmora::engines {
namespace {

namespace json = base::json;

constexpr std::string_view kParseUsage = R"(usage: pelmora-engines parse claude|codex [--lang ko|en]

Reads an engine's standard output from standard input and writes one JSON line per parser
output: {"line":N, then "event", "session", "violation", "fail", "detail", "end", "usage"
as far as they are set}. The language (default ko) is that of the tool step summaries.
)";

int parseUsage(std::string_view problem) {
  std::fprintf(stderr, "pelmora-engines parse: %.*s\n\n%.*s", static_cast<int>(problem.size()),
               problem.data(), static_cast<int>(kParseUsage.size()), kParseUsage.data());
  return 2;
}

void Write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

std::string OutLine(size_t line, const agent::out& o) {
  std::string s;
  json::Writer w(s);
  w.BeginObject();
  w.Key("line");
  w.Uint(line);
  if (o.event) {
    w.Key("event");
    json::Write(w, *o.event);
  }
  if (!o.session.empty()) {
    w.Key("session");
    w.String(o.session);
  }
  if (!o.violation.empty()) {
    w.Key("violation");
    w.String(o.violation);
  }
  if (!o.fail.empty()) {
    w.Key("fail");
    w.String(o.fail);
  }
  if (!o.detail.empty()) {
    w.Key("detail");
    w.String(o.detail);
  }
  if (o.end) {
    w.Key("end");
    w.Bool(true);
  }
  if (o.usage) {
    w.Key("usage");
    json::Write(w, *o.usage);
  }
  w.EndObject();
  s += '\n';
  return s;
}

int ParseCommand(std::span<const std::string> args) {
  if (args.empty()) return parseUsage("which engine?");
  const std::string& engine = args[0];
  if (engine != "claude" && engine != "codex") return parseUsage("unknown engine " + engine);
  std::string lang = "ko";
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--lang" && i + 1 < args.size()) {
      lang = args[++i];
    } else if (a.starts_with("--lang=")) {
      lang = a.substr(7);
    } else {
      return parseUsage("unexpected argument " + args[i]);
    }
    if (lang != "ko" && lang != "en") return parseUsage("the language is ko or en");
  }

  std::unique_ptr<agent::lineParser> parser;
  if (engine == "claude") {
    parser = std::make_unique<agent::claudeParser>(lang);
  } else {
    parser = std::make_unique<agent::codexParser>(lang);
  }
  size_t number = 0;
  base::Status st = agent::ReadLines(STDIN_FILENO, [&](std::string_view line) {
    ++number;
    for (const agent::out& o : parser->linePadded(line)) Write(OutLine(number, o));
  });
  std::fflush(stdout);
  if (!st) {
    std::fprintf(stderr, "pelmora-engines parse: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace pelmora::engines
