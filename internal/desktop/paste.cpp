#include "internal/desktop/args.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/input.h"
#include "internal/desktop/service.h"
#include "internal/desktop/tools.h"

// The paste: typed into the focused text field when the background engine can, else a real
// paste that keeps the person's clipboard and puts it back afterwards.
namespace pelmora::desktop {

namespace {

// The longest text the paste takes.
constexpr size_t kMaxPasteText = size_t{1} << 20;

// What a paste leaves behind when it ends, in this order: the kept copy of the clipboard is
// discarded, then the front is given back.
struct pasteEnd {
  Clipboard& clip;
  std::optional<held>& h;
  std::optional<ClipSaved> saved;
  ~pasteEnd() {
    if (saved) clip.Discard(*saved);
    if (h) h->done();
  }
};

}  // namespace

Result Service::paste(const enginePtr& e, const request& req, base::Duration limit) {
  std::string text;
  if (auto it = req.args.find("text"); it != req.args.end()) {
    text = args::stringOf(it->second).value_or("");
  }
  if (text.empty()) return failure("tool_denied", "paste needs text");
  if (text.size() > kMaxPasteText) {
    return failure("tool_denied", "text is over 1MB; paste it in parts");
  }
  if (text.find('\t') == std::string::npos) {
    Result typed;
    if (pasteType(e, req, text, limit, typed)) return typed;
  }
  if (auto no = needGrant("physical")) return *no;
  if (!c.Clipboard) return failure("tool_denied", "paste is not available in this build");
  auto p = physicalEngine(e);
  if (!p) return p.error();

  Clipboard& clip = *c.Clipboard;
  std::optional<held> h;
  pasteEnd end{clip, h, std::nullopt};
  if (auto no = keyGate(e, *p, req, limit, h)) return *no;

  auto saved = clip.Save();
  if (!saved) {
    return failure("engine_failed",
                   "could not keep the current clipboard, so nothing was pasted (the clipboard may "
                   "be very large); type the text with desktop_type and headed instead");
  }
  end.saved = *saved;

  auto count = clip.Set(text);
  if (!count) {
    (void)clip.Restore(*saved, -1);
    return failure("engine_failed", "could not put the text on the clipboard");
  }
  // Someone copied between our Set and now: their copy is left as it is.
  auto now = clip.Change();
  if (!now || *now != *count) {
    return failure("engine_failed",
                   "the clipboard changed while pasting (someone copied something), so nothing "
                   "was pasted. Try again");
  }
  if (auto no = h->check()) {
    (void)clip.Restore(*saved, *count);
    return *no;
  }

  std::string body;
  {
    base::json::Writer w(body);
    w.BeginObject();
    w.Key("app");
    w.String(req.app);
    w.Key("combo");
    w.String("cmd+v");
    if (!req.windowID.empty()) {
      w.Key("window_id");
      w.String(req.windowID);
    }
    w.EndObject();
  }
  auto press = sendReal(*p, "desktop_press", body, limit);
  // The app takes the text from the clipboard some time after the key; restoring sooner would
  // paste the person's clipboard instead.
  if (press && !press->isError) clock().Sleep(base::Context::Background(), c.PasteSettle);
  auto restored = clip.Restore(*saved, *count);
  std::string clipboard = restored ? *restored : std::string("not_kept");

  if (!press) return physicalErr(e, *p, press.error());
  if (press->isError) return engineFailure("desktop_press", press->content, true);
  Result res = pasteAnswer(req.app, text, clipboard, "unverified", "");
  res.Via = "physical";
  return res;
}

}  // namespace pelmora::desktop
