#include "cmd/pelmora-app/window/notes.h"

#include "cmd/pelmora-app/deps.h"

namespace pelmora::cmd {

void softNotes::Startup() {
  if (auto st = sh_.NotesStart(); !st) {
    d_->log("알림을 못 켬, 창은 연다: " + st.error().Text());
    return;
  }
  std::lock_guard lk(mu_);
  on_ = true;
}

base::Status softNotes::Shutdown() {
  if (!ok()) return {};
  return sh_.NotesStop();
}

bool softNotes::ok() {
  std::lock_guard lk(mu_);
  return on_;
}

base::Status softNotes::post(const std::string& id, const std::string& title,
                             const std::string& body) {
  auto st = sh_.Notify(id, title, body);
  if (ctl_.note) ctl_.note(title, body, st);
  return st;
}

void softNotes::sendNote(const std::string& text) {
  if (ok()) {
    auto st = post("qb-desktop", "Pelmora", text);
    if (st) return;
    d_->log("알림 실패: " + st.error().Text());
  }
  if (d_->notify) d_->notify(text);
}

base::Status softNotes::notifyRun(const std::string& id, const std::string& title,
                                  const std::string& body) {
  if (!ok()) return base::Fail("알림 꺼짐");
  auto st = post(id, title, body);
  if (!st) d_->log("알림 실패: " + st.error().Text());
  return st;
}

base::Result<bool> softNotes::notifyAuth() {
  if (!ok()) return base::Fail("알림 꺼짐");
  return sh_.NotesAllowed();
}

}  // namespace pelmora::cmd
