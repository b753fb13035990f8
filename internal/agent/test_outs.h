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

}  // namespace pelmora::agent
