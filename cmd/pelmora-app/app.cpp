#include "cmd/pelmora-app/app.h"

#include <uriparser/Uri.h>

#include "cmd/pelmora-app/cleanup.h"
#include "cmd/pelmora-app/computer/computer.h"
#include "internal/base/text.h"
#include "internal/link/errors.h"
#include "internal/link/token.h"

namespace pelmora::cmd {

std::shared_ptr<app> newApp(const base::Context& ctx, std::shared_ptr<deps> d,
                            const std::string& token) {
  std::shared_ptr<app> a(new app());
  a->d = std::move(d);
  std::tie(a->ctx, a->cancel) = base::WithCancel(ctx);

  auto c = std::make_shared<link::Client>();
  c->URL = wsURL(a->d->api);
  c->Token = token;
  c->Version = std::string(consts::kVersion);
  c->OS = a->d->goos;
  if (a->d->deviceName) c->Name = a->d->deviceName();
  if (a->d->machineID) c->Machine = a->d->machineID();
  std::weak_ptr<app> weak = a;
  c->OnMessage = [weak](link::ServerMsg m) {
    if (auto self = weak.lock()) self->onMessage(std::move(m));
  };
  c->OnDown = [weak] {
    if (auto self = weak.lock()) self->down();
  };
  std::weak_ptr<deps> wd = a->d;
  c->Log = [wd](std::string_view line) {
    if (auto dd = wd.lock()) dd->log(line);
  };
  a->client = std::move(c);

  // Computer control and terminal commands come first, then the chat side, then the window's
  // relays and the run watch, which use both.
  wireComputer(*a);
  wireChat(*a);
  wireRelays(*a);

  const selfupdate::Self* self = &a->d->self;  // lives in deps, which the app holds
  a->updater.adoptLocal = [self] { return self->AdoptLocal(); };
  a->updater.update = [self](const base::Context& c) { return self->Update(c); };
  a->updater.installedExe = [self] { return self->InstalledExe(); };
  app* raw = a.get();
  a->parts.loops.push_back([raw] { raw->updateLoop(); });
  return a;
}

void wireChat(app& a) {
  a.chat = newChatSide(a);
  chatSide* c = a.chat.get();  // the parts live inside the app record, as does the chat side
  a.parts.chatOnServer = [c](const link::ServerMsg& m) { c->m->OnServer(m); };
  a.parts.chatDown = [c] { c->m->Down(); };
  a.parts.serverReady = [c] { c->serverReady(); };
  a.parts.panelSend = [c](const link::ServerMsg& m) { c->panelSend(m); };
  a.parts.panelStop = [c](const link::ServerMsg& m) { c->panelStop(m); };
  a.parts.appAction = [c](link::ServerMsg m) { c->updates->appAction(m); };
  a.parts.chatShutdown = [c] { c->shutdown(); };
  a.parts.chatBusy = [c] { return c->busy(); };
}

void app::offerExit(int code) {
  std::lock_guard lk(exitMu_);
  if (exitCode_) return;
  exitCode_ = code;
  exitCv_.notify_all();
}

std::optional<int> app::ExitOfferedForTesting() {
  std::lock_guard lk(exitMu_);
  return exitCode_;
}

void app::go(std::function<void()> fn) {
  auto self = shared_from_this();
  tasks_.Go([self, fn = std::move(fn)] { fn(); });
}

void app::waitTasks() { tasks_.Wait(); }

bool app::busy() {
  auto yes = [](const std::function<bool()>& f) { return f && f(); };
  return yes(parts.computerBusy) || yes(parts.chatBusy) || yes(parts.terminalBusy);
}

void app::setOnline(bool on) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    online = on;
    hook = onLink;
  }
  if (hook) hook();
}

void app::down() {
  if (parts.linkDown) parts.linkDown();
  if (parts.chatDown) parts.chatDown();
  setOnline(false);
}

void app::revoked() {
  std::string dir = d->dir();
  if (auto st = link::ClearToken(dir); !st) d->log("토큰 삭제 실패: " + st.error().Text());
  d->log("연결이 해제됨");
  gone.Close();
  if (parts.chatShutdown) parts.chatShutdown();
  cleanupEngines(ctx, *d);
}

int app::loop() {
  auto self = shared_from_this();
  // The link outlives the app context: after a stop signal, Quit or a removal the chat side's
  // last uploads and run ends still go out on it, and it ends only once they have.
  auto [linkRun, endLink] = base::WithCancel(base::Context::Background());
  go([self, linkRun] {
    base::Error err = self->client->Run(linkRun);
    std::lock_guard lk(self->exitMu_);
    self->linkResult_ = std::move(err);
    self->exitCv_.notify_all();
  });
  auto ended = ctx.AfterFunc([self] {
    std::lock_guard lk(self->exitMu_);
    self->exitCv_.notify_all();
  });
  for (const auto& l : parts.loops) go(l);
  bool window;
  {
    std::lock_guard lk(mu);
    window = hasWindow;
  }
  // Without a window nothing else in this process changes the grants; the file may.
  if (!window && parts.watchGrants) go(parts.watchGrants);

  int code = 0;
  std::optional<base::Error> linkErr;
  {
    std::unique_lock lk(exitMu_);
    exitCv_.wait(lk,
                 [&] { return exitCode_.has_value() || linkResult_.has_value() || ctx.Done(); });
    if (exitCode_) {
      code = *exitCode_;
    } else {
      linkErr = linkResult_;
    }
  }
  if (linkErr) {
    if (linkErr->Is(link::ErrRevoked)) {
      revoked();
    } else if (linkErr->Is(link::ErrReplaced)) {
      d->log("다른 앱이 대신 연결돼 끝냄");
    }
  }
  ended.Stop();
  shutdownParts(code, endLink);
  return code;
}

void app::shutdownParts(int code, const base::CancelFunc& endLink) {
  if (parts.chatShutdown) parts.chatShutdown();
  endLink();
  cancel();
  if (parts.computerClose) parts.computerClose();
  if (parts.terminalCloseFor) parts.terminalCloseFor(code == 75 ? "update" : "quit");
}

std::string wsURL(std::string_view api) {
  std::string base(api);
  UriUriA uri;
  const char* err = nullptr;
  if (uriParseSingleUriA(&uri, base.c_str(), &err) != URI_SUCCESS) return base;
  std::string scheme(uri.scheme.first, uri.scheme.afterLast);
  uriFreeUriMembersA(&uri);
  if (scheme.empty()) return base;
  size_t schemeLen = scheme.size();
  scheme = base::text::ToLowerASCII(scheme);
  // Everything after the scheme stays as written; only the path's end changes.
  std::string rest = base.substr(schemeLen);
  std::string tail;
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string::npos) {
    tail = rest.substr(cut);
    rest.resize(cut);
  }
  // rest is ":" then the authority and the path.
  size_t pathAt = rest.starts_with("://") ? rest.find('/', 3) : rest.find('/', 1);
  std::string head = pathAt == std::string::npos ? rest : rest.substr(0, pathAt);
  std::string path = pathAt == std::string::npos ? "" : rest.substr(pathAt);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return std::string(scheme == "http" ? "ws" : "wss") + head + path + "/app" + tail;
}

}  // namespace pelmora::cmd
