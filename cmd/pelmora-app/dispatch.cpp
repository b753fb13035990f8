#include <string>
#include <string_view>

#include "cmd/pelmora-app/app.h"
#include "internal/apply/version.h"

namespace pelmora::cmd {
namespace {

// A version the service announces counts only when it is newer than a real build version.
bool newerThanBuild(std::string_view announced) {
  std::string_view build = consts::kVersion;
  if (announced.empty() || build.empty() || build == "dev") return false;
  return apply::CompareVersions(announced, build) > 0;
}

void call(const std::function<void()>& f) {
  if (f) f();
}
void call(const std::function<void(const link::ServerMsg&)>& f, const link::ServerMsg& m) {
  if (f) f(m);
}

}  // namespace

void app::onMessage(link::ServerMsg m) {
  const std::string& t = m.T;
  if (t == "ready") {
    {
      std::lock_guard lk(mu);
      email = m.UserEmail;
    }
    call(parts.resetNotifySwitch);
    setOnline(true);
    d->log("서버에 연결됨");
    call(parts.linkUp);
    call(parts.watchDevices);
    call(parts.watchQuick);
    call(parts.watchSpace);
    call(parts.chatOnServer, m);
    call(parts.serverReady);
    if (newerThanBuild(m.LatestVersion)) (void)nudge.TryPush(std::string(m.LatestVersion));
  } else if (t == "latest") {
    if (newerThanBuild(m.Version)) (void)nudge.TryPush(std::string(m.Version));
  } else if (t == "devices") {
    call(parts.gotDevices, m);
  } else if (t == "quick" || t == "quick_ready") {
    call(parts.gotQuick, m);
  } else if (t == "quick_settings") {
    call(parts.gotQuickSettings, m);
  } else if (t == "chat_gone" || t == "chat_put_ack" || t == "run_token_ack") {
    call(parts.chatOnServer, m);
  } else if (t == "panel_send") {
    call(parts.panelSend, m);
  } else if (t == "panel_stop") {
    call(parts.panelStop, m);
  } else if (t == "app_action") {
    if (parts.appAction) {
      auto self = shared_from_this();
      go([self, m = std::move(m)]() mutable { self->parts.appAction(std::move(m)); });
    }
  } else if (t == "desktop_call") {
    call(parts.desktopCall, m);
  } else if (t == "terminal_call") {
    call(parts.terminalCall, m);
  } else if (t.starts_with("space_")) {
    call(parts.gotSpace, m);
  } else if (t == "fix" || t == "run" || t == "stop" || t == "check" || t == "login_code") {
    d->log("옛 메시지라 넘김: " + t);
  }
}

}  // namespace pelmora::cmd
