#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

// The desktop and terminal calls a person posts to the development service's control
// (POST /dev/desktop_call, /dev/terminal_call), read before they go to the app.
namespace pelmora::testkit::devservice_detail {

// A call as the app will get it: `tool` only for desktop calls, `args` as JSON text (empty when
// a desktop call has none).
struct PostedCall {
  std::string id, tool, args;
};

enum class CallKind { kDesktop, kTerminal };

// Reads a posted body. Refuses, with a text naming the fault and the form to send, a body the
// app could only answer with a refusal of its arguments or would read differently: not a JSON
// object, an empty or missing `id` (or desktop `tool`), a member the message has no place for
// (`command` beside `args` rather than in it), `args` that is not an object, or terminal `args`
// without a text `action`. What the arguments ask for is left for the app to judge.
base::Result<PostedCall> ReadPostedCall(CallKind kind, std::string_view body);

}  // namespace pelmora::testkit::devservice_detail
