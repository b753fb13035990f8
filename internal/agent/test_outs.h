#pragma once

// Expected parser outputs, written briefly, and a whole output parsed, for the parser tests.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/lines.h"
#include "internal/agent/parser.h"
#include "internal/base/json.h"

namespace pelmora::agent {

inline void PrintTo(const out& o, std::ostream* os) {
  *os << "{";
  if (o.event) *os << "event:" << base::json::Encode(*o.event) << " ";
  if (!o.session.empty()) *os << "session:" << o.session << " ";
  if (!o.violation.empty()) *os << "violation:" << o.violation << " ";
  if (!o.fail.empty()) *os << "fail:" << o.fail << " detail:" << o.detail << " ";
  if (o.end) *os << "end ";
  if (o.usage) *os << "usage:" << base::json::Encode(*o.usage);
  *os << "}";
}

namespace want {

inline out delta(std::string text) {
  return out{.event = Event{.Type = "text_delta", .Text = std::move(text)}};
}
inline out start(std::string name, std::string summary) {
  return out{
      .event = Event{.Type = "tool_start", .Name = std::move(name), .Summary = std::move(summary)}};
}
inline out toolEnd(bool ok) { return out{.event = Event{.Type = "tool_end", .OK = ok}}; }
inline out violation(std::string text) { return out{.violation = std::move(text)}; }
inline out fail(std::string code, std::string detail = {},
                std::optional<Usage> usage = std::nullopt) {
  return out{.fail = std::move(code), .detail = std::move(detail), .usage = usage};
}
inline out end(std::optional<Usage> usage = std::nullopt) {
  return out{.end = true, .usage = usage};
}
inline out session(std::string ref) { return out{.session = std::move(ref)}; }

}  // namespace want

using Outs = std::vector<out>;

// Every output of the parser for an engine's whole standard output, split into lines as the
// runner splits it and each line handed on in place, as the runner hands it on.
inline Outs ParseOutput(lineParser& p, std::string_view text) {
  Outs got;
  LineSplitter lines;
  auto take = [&](std::string_view line) {
    for (out& o : p.linePadded(line)) got.push_back(std::move(o));
  };
  lines.Feed(text, take);
  lines.Finish(take);
  return got;
}

// Text as a page gives it, `bytes` long: Korean and English, quotes, tags, tabs and line
// breaks, so that its JSON form is full of escapes.
inline std::string PageText(size_t bytes) {
  const std::string piece =
      "상품 이름: \"무선 이어폰\" <span>₩129,000</span> & 무료 배송\n"
      "Reviews (4.8/5): great sound\t— 후기 1,024개\\n";
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

// `text` as a JSON string, the way the engines write it.
inline std::string Quoted(std::string_view text) {
  std::string q;
  base::json::AppendString(q, text, {.escape_html = false});
  return q;
}

// Whether a parser gives `want` for `line` both from a copy (line) and read in place as the run
// hands it on (linePadded), with the first difference for a failure message; the outputs of long
// lines are too long to print.
inline ::testing::AssertionResult ReadsAs(lineParser& copying, lineParser& inPlace,
                                          const std::string& line, const std::vector<out>& want) {
  for (const auto& [how, got] : {std::pair{"from a copy", copying.line(line)},
                                 std::pair{"in place", ParseOutput(inPlace, line)}}) {
    if (got == want) continue;
    std::string first = "a different number of outputs";
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
      if (!(got[i] == want[i])) {
        first = "output " + std::to_string(i) + " differs";
        break;
      }
    }
    return ::testing::AssertionFailure()
           << how << ": " << got.size() << " outputs, " << want.size() << " wanted, " << first;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pelmora::agent
