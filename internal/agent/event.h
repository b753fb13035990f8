#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/json.h"

namespace pelmora::agent {

// The token counts of one turn: input, written to the prompt cache, read from the prompt cache,
// output.
struct Usage {
  int64_t In = 0;
  int64_t CW = 0;
  int64_t CR = 0;
  int64_t Out = 0;

  bool operator==(const Usage&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("in", &Usage::In), base::json::F("cw", &Usage::CW),
                      base::json::F("cr", &Usage::CR), base::json::F("out", &Usage::Out));
};

// One event of a run, as the chat manager folds it into chat items and the window receives it.
// `text_delta`, `tool_start` and `tool_end` come from the engines' line parsers; `done` and
// `error` are made only by the run manager, as a run's final event.
struct Event {
  std::string Type;        // text_delta, tool_start, tool_end, done or error
  std::string Text;        // the text piece of a text_delta
  std::string Name;        // the tool of a tool_start or tool_end
  std::string Summary;     // a short phrase for a tool step
  std::optional<bool> OK;  // the outcome of a tool step; written whenever it is set
  std::string Code;        // the error code of an error
  std::string Detail;      // a one-line detail of an error
  bool Finished = false;   // done: the engine ended its turn before any stop began (not written)
  std::optional<agent::Usage> Usage;  // the turn's token counts on the final event (not written)

  bool operator==(const Event&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("type", &Event::Type),
                      base::json::F("text", &Event::Text, base::json::kOmitEmpty),
                      base::json::F("name", &Event::Name, base::json::kOmitEmpty),
                      base::json::F("summary", &Event::Summary, base::json::kOmitEmpty),
                      base::json::F("ok", &Event::OK, base::json::kOmitEmpty),
                      base::json::F("code", &Event::Code, base::json::kOmitEmpty),
                      base::json::F("detail", &Event::Detail, base::json::kOmitEmpty));
};

}  // namespace pelmora::agent
