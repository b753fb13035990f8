#include <chrono>

#include "cmd/pelmora-app/app.h"
#include "internal/base/json.h"

namespace pelmora::cmd {

namespace json = base::json;

namespace {

// The page's own space message: only its kind is read.
struct pageSpace {
  std::string t;
  static constexpr auto kJsonFields = std::make_tuple(json::F("t", &pageSpace::t));
};

std::string shotFailed(std::string_view code) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.String(code);
  w.Key("ok");
  w.Bool(false);
  w.EndObject();
  return out;
}

std::string shotDone(std::string_view data, int64_t at) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("at");
  w.Int(at);
  w.Key("data");
  w.String(data);
  w.Key("ok");
  w.Bool(true);
  w.EndObject();
  return out;
}

}  // namespace

bool app::spaceWatching() {
  bool on;
  {
    std::lock_guard lk(mu);
    on = spaceOn;
  }
  return on && windowShown();
}

base::Status app::syncSpaceWatch() {
  std::lock_guard lk(spaceSend);
  std::string msg;
  json::Writer w(msg);
  w.BeginObject();
  w.Key("on");
  w.Bool(spaceWatching());
  w.Key("t");
  w.String("space_watch");
  w.EndObject();
  return client->SendSpace(msg);
}

void app::watchSpace() {
  if (!spaceWatching()) return;
  if (auto st = syncSpaceWatch(); !st) d->log("스페이스 칸을 못 엶: " + st.error().Text());
}

bool app::closeSpace() {
  std::lock_guard lk(mu);
  const bool was = spaceOn;
  ++spaceGen;
  spaceOn = false;
  spacePreviews = false;
  return was;
}

void app::unwatchSpace() {
  if (!closeSpace()) return;
  auto self = shared_from_this();
  go([self] { (void)self->syncSpaceWatch(); });
}

void app::gotSpace(const link::ServerMsg& m) {
  if (m.Raw.empty() || !windowShown()) return;
  std::function<void(const std::string&, const std::string&)> emit;
  {
    std::optional<bool> previews;
    if (m.T == "space_state") {
      if (auto doc = json::Document::Parse(m.Raw); doc && doc->Root().IsObject()) {
        auto p = doc->Root().Member("previews");
        previews = p && p->Bool().value_or(false);
      }
    }
    std::lock_guard lk(mu);
    if (previews && spaceOn) spacePreviews = *previews;
    emit = emitWin;
  }
  if (emit) emit("space", m.Raw);
}

bool app::SpaceWatch(bool on) {
  uint64_t gen;
  {
    std::lock_guard lk(mu);
    gen = spaceGen;
  }
  if (!windowShown()) return false;
  {
    std::lock_guard lk(mu);
    // The window closed meanwhile: this watch belongs to a window that is gone.
    if (spaceGen != gen) return false;
    spaceOn = on;
    if (!on) spacePreviews = false;
  }
  return syncSpaceWatch().has_value();
}

bool app::SpaceSend(std::string_view msg) {
  if (!windowShown()) return false;
  auto p = json::Decode<pageSpace>(msg);
  // The watch is the application's own to send.
  if (!p || p->t == "space_watch") return false;
  return client->SendSpace(msg).has_value();
}

void app::shotLog(const std::string& key, const std::string& text) {
  {
    std::lock_guard lk(mu);
    if (key == spaceShotErr) return;
    spaceShotErr = key;
  }
  d->log(text);
}

std::string app::SpaceShot(std::string_view kind) {
  if (kind != "card" && kind != "view") return shotFailed("failed");
  if (!windowShown()) return shotFailed("failed");
  std::function<std::pair<std::string, std::string>(const base::Context&)> snap;
  base::Context from = ctx;
  {
    std::lock_guard lk(mu);
    if (!spacePreviews) return shotFailed("previews_off");
    snap = snapScreen;
    if (linkCtx) from = *linkCtx;
  }
  if (!snap) return shotFailed("failed");
  auto [limited, stop] = base::WithTimeout(from, shotWait);
  auto [png, code] = snap(limited);
  stop();
  if (!code.empty()) {
    if (code == "busy" || code == "timeout") return shotFailed(code);
    shotLog(code, "스페이스 화면 사진 못 찍음: " + code);
    return shotFailed("failed");
  }
  auto shot = d->thumbnail ? d->thumbnail(kind, png) : base::Fail("no thumbnails");
  if (!shot) {
    const std::string err = shot.error().Text();
    shotLog("shrink: " + err, "스페이스 화면 사진 줄이기 실패: " + err);
    return shotFailed("failed");
  }
  {
    std::lock_guard lk(mu);
    spaceShotErr.clear();
  }
  if (!windowShown()) return shotFailed("failed");
  {
    std::lock_guard lk(mu);
    if (!spacePreviews) return shotFailed("previews_off");
  }
  const auto at =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->WallNow().time_since_epoch())
          .count();
  return shotDone(*shot, at);
}

}  // namespace pelmora::cmd
