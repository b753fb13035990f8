// The service's messages as the link reads them, text or binary frames alike.

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/link/server_msg.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  auto m = link::DecodeServerMsg(text);
  if (!m) return 0;
  if (m->T.empty()) fuzz::Broken("a message without a kind was taken", text);
  // The relay kinds go on to the window as the message itself; no other kind keeps it.
  if (m->Raw != (link::KeepsRaw(m->T) ? text : "")) {
    fuzz::Broken("the raw text is not the relay message", m->T);
  }
  // Arguments go on to the tools as JSON text: it must read again.
  if (!m->Args.empty() && !base::json::Document::Parse(m->Args.text)) {
    fuzz::Broken("the arguments' text does not read again", m->Args.text);
  }
  return 0;
}
