// Computer control's outside input: a tool call's arguments, checked against the tool table
// (every one of its 35 tools), and the automation engine's answer lines, read as the call path
// reads them (tool results, their envelopes, errors and listings, and the prompt guard's
// records).
//
// The first line names the tool; the rest is both the call's arguments and an answer line.

#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/guards.h"
#include "internal/desktop/lists.h"
#include "internal/desktop/result.h"
#include "internal/desktop/tool_result.h"
#include "internal/desktop/tools.h"

using namespace pelmora;

namespace {

bool blocked(std::string_view app) { return app == "Keychain Access"; }

void MustRead(std::string_view what, std::string_view text) {
  if (!base::json::Document::Parse(text)) fuzz::Broken(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::Text(data, size);
  const std::string tool(fuzz::TakeLine(rest));
  auto engine = desktop::engine::ForTesting();

  desktop::request req;
  if (const desktop::toolSpec* row = desktop::toolFor(tool)) {
    desktop::checkOutcome out = row->check(tool, rest, blocked);
    if (out.code.empty()) {
      req = std::move(out.req);
      // The engine gets the arguments as a JSON object.
      MustRead("the engine's arguments do not read", req.bodyWithout());
      (void)engine->grantGate(tool, req, false, *row);
      (void)engine->grantGate(tool, req, true, *row);
    } else if (out.message.empty()) {
      fuzz::Broken("a refusal without a message", out.code);
    }
  }

  auto line = desktop::decodeLine(rest);
  if (!line || !line->tool) return 0;
  const desktop::toolResult& r = *line->tool;
  (void)r.envelope();
  (void)r.errorCode();
  (void)desktop::engineErrorOf(r);
  (void)desktop::focusSteal(r);
  desktop::Result result{.OK = true, .Content = desktop::contentOf(r.content)};
  (void)desktop::size(result);
  MustRead("the answer does not read", base::json::Encode(result));

  if (r.content.empty() || r.content.front().type != "text") return 0;
  const std::string& envelope = r.content.front().text;
  if (auto apps = desktop::filterApps(envelope, blocked)) {
    MustRead("the app list written again does not read", *apps);
  }
  if (auto windows = desktop::filterWindows(envelope, engine->windows, blocked)) {
    MustRead("the window list written again does not read", windows->text);
  }
  desktop::answerData d = desktop::dataOf(envelope);
  if (!d.raw.empty()) MustRead("the answer's data does not read", d.raw);
  if (!d.snapshot_id.empty()) {
    engine->recordPrompt("desktop_snapshot", req, d.raw);
    engine->recordPrompt("desktop_find", req, d.raw);
  }
  return 0;
}
