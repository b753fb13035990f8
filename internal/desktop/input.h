#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/desktop/hooks.h"
#include "internal/desktop/result.h"
#include "internal/desktop/tool_result.h"

// Real keyboard and mouse input, the paste and the foreground fallbacks: the pieces that need no
// service.
namespace pelmora::desktop {

class Service;
class engine;

// A window's bounds in screen points, origin at the top left of the first screen.
struct winBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("x", &winBounds::x), base::json::F("y", &winBounds::y),
      base::json::F("width", &winBounds::width), base::json::F("height", &winBounds::height));
};

// One window as the engine's desktop_list_windows reports it.
struct winInfo {
  std::string id;
  std::string app_name;
  int64_t pid = 0;
  std::optional<bool> visible;
  std::optional<bool> is_focused;
  std::optional<winBounds> bounds;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &winInfo::id), base::json::F("app_name", &winInfo::app_name),
      base::json::F("pid", &winInfo::pid), base::json::F("visible", &winInfo::visible),
      base::json::F("is_focused", &winInfo::is_focused), base::json::F("bounds", &winInfo::bounds));
};

// The windows in an envelope's `data`: a list of windows, or an object whose `windows` is one;
// none when neither reads.
std::optional<std::vector<winInfo>> windowsIn(const toolResult& answer);

// One bring-to-front of a target app for real input, alive for one tool call. The call that
// made it runs done() when it ends, whether the gate refused or not, so the app that was in
// front before gets the front back.
struct held {
  Service* s = nullptr;
  std::string app;                         // the target app as the request names it
  base::TimePoint since;                   // when bringing to the front began
  std::optional<FrontInfo> prev;           // the app in front before; none: not given back
  std::optional<std::set<int64_t>> pids;   // processes of the target's windows, once known
  std::shared_ptr<desktop::engine> focus;  // the engine that focuses windows
  base::Duration wait{};                   // the call's time limit

  // Whether the bring-to-front is still undisturbed: refuses when a person's key or click came
  // in since it began.
  std::optional<Result> check();
  // Gives the front back to `prev` when the target still has it. Runs its work once only.
  void done();

  bool ended = false;  // done() has run
};

// Runs done() of a held bring-to-front, if one was made, when the scope ends.
struct heldEnd {
  std::optional<held>& h;
  ~heldEnd() {
    if (h) h->done();
  }
};

// The tools whose answers say how the input was delivered (the clicks and the key tools).
bool inputTool(std::string_view tool);
// The tools whose real input goes to the app in front as keys.
bool keyTool(std::string_view tool);

// Whether an engine's error answer says the action needs the foreground: not delivered, and
// for a background chord or an unconfirmed window focus, a refused focus steal, or a policy
// refusal whose only failed check is "supported_action".
bool needsForeground(const toolResult& answer);

// A key or click reported at `t` counts as the system's own input when it lies in the span of
// the last real-input call, or up to 300 ms after it.
bool ownInput(base::TimePoint t, std::optional<base::TimePoint> from,
              std::optional<base::TimePoint> to);

// The success answer of a paste: one text item holding the engine-style envelope.
Result pasteAnswer(std::string_view app, std::string_view text, std::string_view clipboard,
                   std::string_view delivery, std::string_view method);

// A role of an element that takes typed text.
bool textRole(std::string_view role);

}  // namespace pelmora::desktop
