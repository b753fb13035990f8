#pragma once

#include <map>
#include <string>
#include <tuple>

#include "internal/base/json.h"

namespace pelmora::desktop {

// The computer-control state, as the service reports it in `desktop_state` and the window
// shows it. Members are written in this order.
struct State {
  bool allowed = false;                       // the consent choice is "allowed"
  std::string perm = "unknown";               // the last Accessibility answer
  std::string screen = "unknown";             // the last Screen Recording answer
  std::string engine = "missing";             // "ready", "failed" or "missing"
  std::string engineVersion;                  // left out when empty
  std::map<std::string, std::string> grants;  // kind -> "on"/"off"; left out when unavailable
  bool terminal = false;                      // the terminal grant is not "off"

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("allowed", &State::allowed), base::json::F("perm", &State::perm),
      base::json::F("screen", &State::screen), base::json::F("engine", &State::engine),
      base::json::F("engineVersion", &State::engineVersion, base::json::kOmitEmpty),
      base::json::F("grants", &State::grants, base::json::kOmitEmpty),
      base::json::F("terminal", &State::terminal));
};

// Two states are the same when every member is equal; a missing and an empty `grants` are
// the same.
bool sameState(const State& a, const State& b);

}  // namespace pelmora::desktop
