#pragma once

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/desktop/tool_result.h"

// Real keyboard and mouse input, the paste and the foreground fallbacks: the pieces that need no
// service.
namespace pelmora::desktop {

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

// A role of an element that takes typed text.
bool textRole(std::string_view role);

}  // namespace pelmora::desktop
