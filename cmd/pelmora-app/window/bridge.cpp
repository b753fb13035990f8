#include "cmd/pelmora-app/window/bridge.h"

#include <uriparser/Uri.h>

#include <array>
#include <vector>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/chat_side.h"
#include "cmd/pelmora-app/platform.h"
#include "cmd/pelmora-app/window/winfile.h"
#include "cmd/pelmora-app/window/zoom.h"
#include "internal/agent/models.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/consts/consts.h"
#include "internal/consts/trust.h"
#include "internal/fsx/fsx.h"

namespace pelmora::cmd {
namespace {

constexpr std::array<std::string_view, 8> kSections = {"quick", "spaces",   "routines", "devices",
                                                       "agent", "computer", "usage",    "settings"};
constexpr size_t kCopyMax = 16384;
constexpr size_t kLinkMax = 2048;

std::string jsonString(std::string_view s) {
  std::string out;
  base::json::Writer(out).String(s);
  return out;
}
std::string jsonBool(bool b) { return b ? "true" : "false"; }
std::string jsonNumber(double z) { return zoomText(z); }
const std::string kNull = "null";

base::Error unavailable() { return base::Error("unavailable"); }

// The page's arguments: one JSON list.
class argList {
 public:
  static base::Result<std::unique_ptr<argList>> Parse(std::string_view text) {
    if (base::text::TrimSpace(text).empty()) text = "[]";
    auto doc = base::json::Document::Parse(text);
    if (!doc || !doc->Root().IsArray()) return base::Fail("bad arguments");
    auto out = std::unique_ptr<argList>(new argList(std::move(*doc)));
    out->doc_.Root().ForEachElement(
        [&](size_t, const base::json::Value& v) { out->v_.push_back(v); });
    return out;
  }
  base::Result<std::string> Text(size_t i) const {
    if (i >= v_.size() || !v_[i].IsString()) return base::Fail("bad arguments");
    return std::string(*v_[i].String());
  }
  base::Result<bool> Flag(size_t i) const {
    if (i >= v_.size() || !v_[i].IsBool()) return base::Fail("bad arguments");
    return *v_[i].Bool();
  }
  base::Result<double> Number(size_t i) const {
    if (i >= v_.size() || !v_[i].IsNumber()) return base::Fail("bad arguments");
    return *v_[i].Number();
  }

 private:
  explicit argList(base::json::Document d) : doc_(std::move(d)) {}
  base::json::Document doc_;
  std::vector<base::json::Value> v_;
};

std::string rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return "";
  return std::string(r.first, r.afterLast);
}

struct parsedURI {
  std::string scheme, host, port, text;
  bool user = false;
  bool portWritten = false;
  bool hierarchical = false;  // has an authority (//host): not an opaque address
};

std::optional<parsedURI> parseURI(std::string_view address) {
  const std::string s(address);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, s.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
  parsedURI out;
  out.scheme = base::text::ToLowerASCII(rangeText(uri.scheme));
  out.host =
      uri.hostData.ip6 != nullptr ? "[" + rangeText(uri.hostText) + "]" : rangeText(uri.hostText);
  out.port = rangeText(uri.portText);
  out.portWritten = uri.portText.first != nullptr;
  out.user = uri.userInfo.first != nullptr;
  out.hierarchical = uri.hostText.first != nullptr;
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) == URI_SUCCESS) {
    std::string buf(static_cast<size_t>(chars) + 1, '\0');
    if (uriToStringA(buf.data(), &uri, chars + 1, nullptr) == URI_SUCCESS) {
      buf.resize(static_cast<size_t>(chars));
      out.text = std::move(buf);
    }
  }
  uriFreeUriMembersA(&uri);
  if (out.text.empty()) return std::nullopt;
  return out;
}

// The host with its port, as the address wrote them.
std::string hostPort(const parsedURI& u) { return u.portWritten ? u.host + ":" + u.port : u.host; }

// The engines of the chats, newest first.
std::vector<std::string> chatsEngines(app& a) {
  std::vector<std::string> out;
  for (auto& s : a.chat->m->List()) out.push_back(std::move(s.Engine));
  return out;
}

// The device, quick and spaces relays with the page's arguments: the messages as JSON text.
base::Result<std::string> relayCall(app& a, std::string_view name, const argList& in) {
  if (name == "QuickWatch") return jsonBool(a.QuickWatch());
  if (name == "RefreshDevices") return jsonBool(a.RefreshDevices());
  if (name == "SpaceWatch") {
    auto on = in.Flag(0);
    if (!on) return base::Fail(on.error());
    return jsonBool(a.SpaceWatch(*on));
  }
  auto text = in.Text(0);
  if (!text) return base::Fail(text.error());
  if (name == "QuickSend") return jsonBool(a.QuickSend(*text));
  if (name == "SpaceSend") return jsonBool(a.SpaceSend(*text));
  return jsonString(a.SpaceShot(*text));
}

// The chat side's operations with the page's arguments.
base::Result<std::string> chatCall(app& a, std::string_view name, const argList& in) {
  auto done = [](const base::Status& st) -> base::Result<std::string> {
    if (!st) return base::Fail(st.error());
    return kNull;
  };
  // Text answers reach the page as JSON strings; those holding JSON are parsed by the page.
  if (name == "Chats") return jsonString(a.Chats());
  if (name == "Engines") return jsonString(a.Engines());
  if (name == "Recheck") return jsonString(a.Recheck());
  if (name == "Fix") {
    auto action = in.Text(0);
    if (!action) return base::Fail(action.error());
    return done(a.Fix(*action));
  }
  if (name == "SetModel") {
    auto engine = in.Text(0);
    auto model = in.Text(1);
    if (!engine || !model) return base::Fail("bad arguments");
    return done(a.SetModel(*engine, *model));
  }
  auto id = in.Text(0);
  if (!id) return base::Fail(id.error());
  if (name == "ChatOpen") {
    auto view = a.ChatOpen(*id);
    if (!view) return base::Fail(view.error());
    return jsonString(*view);
  }
  if (name == "ChatStop") {
    a.ChatStop(*id);
    return kNull;
  }
  if (name == "ChatDelete") return done(a.ChatDelete(*id));
  // ChatSend: chat id, engine, model, text, attachments, target.
  std::array<std::string, 5> rest;
  for (size_t i = 0; i < rest.size(); ++i) {
    auto v = in.Text(i + 1);
    if (!v) return base::Fail(v.error());
    rest[i] = std::move(*v);
  }
  auto sent = a.ChatSend(*id, rest[0], rest[1], rest[2], rest[3], rest[4]);
  if (!sent) return base::Fail(sent.error());
  return jsonString(*sent);
}

}  // namespace

std::optional<std::string> openAddress(std::string_view address, std::string_view webHost) {
  auto u = parseURI(address);
  if (!u || u->scheme != "https" || !u->hierarchical) return std::nullopt;
  // A written port (even an empty one, "host:") belongs to the host part and fails the match.
  const std::string host = hostPort(*u);
  if (host != webHost && !(host.size() > webHost.size() && host.ends_with(webHost) &&
                           host[host.size() - webHost.size() - 1] == '.')) {
    return std::nullopt;
  }
  return u->text;
}

std::optional<std::string> linkAddress(std::string_view address, std::string_view webHost) {
  if (address.empty() || address.size() > kLinkMax) return std::nullopt;
  for (unsigned char c : address) {
    if (c < 0x21 || c > 0x7e || c == '"') return std::nullopt;
  }
  auto u = parseURI(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->hierarchical || u->user ||
      u->host.empty()) {
    return std::nullopt;
  }
  return openAddress(address, webHost);
}

std::string Bridge::windowHello() {
  app& a = *a_;
  std::string email;
  bool online;
  std::optional<std::string> devices;
  {
    std::lock_guard lk(a.mu);
    email = a.email;
    online = a.online;
    if (a.devices) devices = base::json::Encode(*a.devices);
  }
  std::string api(a.d->api);
  while (api.ends_with('/')) api.pop_back();
  const std::string dir = a.d->dir();

  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("chatHead");
  std::function<std::vector<std::string>()> chatEngines = p_.chatEngines;
  if (!chatEngines && a.chat) chatEngines = [&a] { return chatsEngines(a); };
  w.String(chatHead(dir, chatEngines));
  w.Key("chatModels");
  // An empty map is written as null, but the page is promised an object.
  std::string models;
  if (p_.chatModels) {
    models = p_.chatModels();
  } else if (a.chat) {
    if (auto m = a.chatModels(); !m.empty()) models = base::json::Encode(m);
  }
  w.Raw(models.empty() || models == "null" ? "{}" : models);
  w.Key("desktop");
  if (a.d->desktopAvail && a.computer) {
    const auto st = a.computer->State();
    const auto consent = a.computer->Consent();
    const std::string perm = st.perm == "granted" && st.screen == "granted" ? "granted"
                             : st.perm == "denied" || st.screen == "denied" ? "denied"
                                                                            : "unknown";
    const bool setup =
        consent.Choice.empty() || (a.d->goos == "darwin" && consent.Choice == "allowed" &&
                                   (st.perm == "denied" || st.screen == "denied"));
    w.BeginObject();
    w.Key("allowed");
    w.Bool(st.allowed);
    w.Key("perm");
    w.String(perm);
    w.Key("engine");
    w.String(st.engine);
    w.Key("ax");
    w.String(st.perm);
    w.Key("screen");
    w.String(st.screen);
    w.Key("answered");
    w.Bool(!consent.Choice.empty());
    w.Key("setup");
    w.Bool(setup);
    w.Key("required");
    w.Bool(setup);
    w.Key("grants");
    w.BeginObject();
    for (const auto& [k, v] : st.grants) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    w.Key("grantKeys");
    w.BeginArray();
    if (a.d->goos == "darwin" || a.d->goos == "windows") w.String("physical");
    w.String("terminal");
    w.EndArray();
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("devices");
  if (devices) {
    w.Raw(*devices);
  } else {
    w.Null();
  }
  w.Key("email");
  w.String(email);
  w.Key("engines");
  w.BeginArray();
  for (auto id : agent::EngineIDs) w.String(id);
  w.EndArray();
  w.Key("lang");
  w.String(a.d->lang());
  w.Key("mcpUrl");
  w.String(api + "/mcp");
  w.Key("online");
  w.Bool(online);
  w.Key("os");
  w.String(a.d->goos);
  w.Key("section");
  w.String("computer");
  w.Key("theme");
  w.String(savedTheme(dir));
  w.Key("version");
  w.String(consts::kVersion);
  w.EndObject();
  return out;
}

void Bridge::emitState() {
  std::function<void(const std::string&, const std::string&)> emit;
  {
    std::lock_guard lk(a_->mu);
    emit = a_->emitWin;
  }
  if (emit) emit("state", windowHello());
}

base::Result<std::string> Bridge::Call(std::string_view name, std::string_view args) {
  auto parsed = argList::Parse(args);
  if (!parsed) return base::Fail(parsed.error());
  const argList& in = **parsed;
  app& a = *a_;
  auto hook = [&a](auto member) {
    std::lock_guard lk(a.mu);
    return a.*member;
  };

  if (name == "ChatDelete" || name == "ChatOpen" || name == "ChatSend" || name == "ChatStop" ||
      name == "Chats" || name == "Engines" || name == "Fix" || name == "Recheck" ||
      name == "SetModel") {
    if (p_.chat) return p_.chat(name, args);
    if (!a.chat) return base::Fail(unavailable());
    return chatCall(a, name, in);
  }
  if (name == "QuickSend" || name == "QuickWatch" || name == "RefreshDevices" ||
      name == "SpaceSend" || name == "SpaceShot" || name == "SpaceWatch") {
    return relayCall(a, name, in);
  }
  if (name == "Allow") {
    if (p_.allowFromSetup) a.go(p_.allowFromSetup);
    return kNull;
  }
  if (name == "CloseWindow") {
    if (auto h = hook(&app::closeWindow)) a.go(h);
    return kNull;
  }
  if (name == "CopyText") {
    auto text = in.Text(0);
    if (!text) return base::Fail(text.error());
    if (text->empty() || text->size() > kCopyMax) return jsonBool(false);
    auto h = hook(&app::copyText);
    return jsonBool(h && h(*text));
  }
  if (name == "Hello") {
    if (p_.recheckPerms) a.go(p_.recheckPerms);
    return jsonString(windowHello());
  }
  if (name == "MarkTerminalNoticeSeen") {
    if (auto st = fsx::WriteFile(a.terminalNoticePath(), "seen", 0600); !st) {
      a.d->log("터미널 처음 알림 표시를 남기지 못함: " + st.error().Text());
    }
    return kNull;
  }
  if (name == "NotifyState") {
    if (a.d->goos == "darwin") {
      if (auto h = hook(&app::notifyAuth)) {
        if (auto r = h()) return jsonString(*r ? "on" : "off");
      }
    }
    return jsonString("unknown");
  }
  if (name == "Open" || name == "OpenLink") {
    auto address = in.Text(0);
    if (!address) return base::Fail(address.error());
    auto to = name == "Open" ? openAddress(*address, consts::WebHost())
                             : linkAddress(*address, consts::WebHost());
    if (!to) return base::Fail("열 수 없는 주소");
    if (!a.d->open) return base::Fail(unavailable());
    if (auto st = a.d->open(*to); !st) return base::Fail(st.error());
    return kNull;
  }
  if (name == "OpenNotifySettings") {
    if (a.d->goos == "darwin" && a.d->open) {
      if (auto st = a.d->open(std::string(kNotifySettings)); !st) return base::Fail(st.error());
    }
    return kNull;
  }
  if (name == "OpenPermission") {
    auto kind = in.Text(0);
    if (!kind) return base::Fail(kind.error());
    if (p_.openGuide) a.go([f = p_.openGuide, k = *kind] { f(k); });
    return kNull;
  }
  if (name == "RaiseWindow") {
    if (a.d->goos == "darwin") {
      if (auto h = hook(&app::raiseWindow)) a.go(h);
    }
    return kNull;
  }
  if (name == "ResetPermission") {
    auto kind = in.Text(0);
    if (!kind) return base::Fail(kind.error());
    base::Status st = p_.resetPerm ? p_.resetPerm(*kind) : base::Status(base::Fail(unavailable()));
    if (st) {
      a.d->log("권한 다시 등록: " + *kind + " 줄을 지움");
      return jsonString("");
    }
    a.d->log("권한 다시 등록 " + *kind + ": " + st.error().Text());
    for (std::string_view code : {"bad", "unsupported", "granted", "unknown"}) {
      if (st.error().Text() == code) return jsonString(code);
    }
    return jsonString("failed");
  }
  if (name == "SetDesktop") {
    auto on = in.Flag(0);
    if (!on) return base::Fail(on.error());
    a.go([self = a.shared_from_this(), v = *on] { self->setDesktop(v); });
    return kNull;
  }
  if (name == "SetGrant") {
    auto kind = in.Text(0);
    auto on = in.Flag(1);
    if (!kind) return base::Fail(kind.error());
    if (!on) return base::Fail(on.error());
    if (!a.d->desktopAvail || !a.computer) {
      return base::Fail("computer control is not in this build");
    }
    if (auto st = a.computer->SetGrant(*kind, *on); !st) return base::Fail(st.error());
    a.d->log("더 허용 " + *kind + ": " + (*on ? "on" : "off"));
    return kNull;
  }
  if (name == "SetHead" || name == "SetTheme") {
    auto v = in.Text(0);
    if (!v) return base::Fail(v.error());
    auto st = name == "SetHead" ? setChatHead(a.winFileMu, a.d->dir(), *v)
                                : setTheme(a.winFileMu, a.d->dir(), *v);
    if (!st) return base::Fail(st.error());
    return kNull;
  }
  if (name == "SetSection") {
    auto v = in.Text(0);
    if (!v) return base::Fail(v.error());
    for (auto s : kSections) {
      if (*v == s) return kNull;
    }
    return base::Fail("모르는 칸");
  }
  if (name == "TakeOpenChat") {
    return jsonString(a.takeOpenChat());
  }
  if (name == "TerminalHistory") {
    std::string list = p_.terminalHistory ? p_.terminalHistory(50) : "";
    return jsonString(list.empty() ? "[]" : list);
  }
  if (name == "TerminalNoticeSeen") return jsonBool(a.terminalNoticeState() == "seen");
  if (name == "Uninstall") return jsonBool(p_.uninstall && p_.uninstall());
  if (name == "Unpair") return jsonBool(p_.unpair && p_.unpair());
  if (name == "ZoomBy") {
    auto step = in.Number(0);
    if (!step) return base::Fail(step.error());
    // Only -1, 0 and +1 are steps; any other number fails as zoomBy says.
    const int s = *step == -1 ? -1 : *step == 0 ? 0 : *step == 1 ? 1 : 2;
    auto r = zoomBy(a, s);
    if (!r.saved) return base::Fail(r.saved.error());
    return jsonNumber(r.z);
  }
  if (name == "ZoomNow") return jsonNumber(zoomNow(a));
  return base::Fail("unknown operation " + std::string(name));
}

}  // namespace pelmora::cmd
