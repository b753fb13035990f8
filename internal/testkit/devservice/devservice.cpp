#include "internal/testkit/devservice/devservice.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/task_group.h"
#include "internal/base/text.h"
#include "internal/testkit/devservice/chat_uploads.h"
#include "internal/testkit/devservice/pairing.h"
#include "internal/testkit/devservice/posted_call.h"
#include "internal/testkit/devservice/quick.h"
#include "internal/testkit/devservice/release_files.h"
#include "internal/testkit/devservice/run_tokens.h"
#include "internal/testkit/devservice/server.h"
#include "internal/testkit/devservice/spaces.h"

namespace pelmora::testkit {

using devservice_detail::ChatBook;
using devservice_detail::PairingBook;
using devservice_detail::QuickBook;
using devservice_detail::RunBook;
using devservice_detail::Server;
using devservice_detail::SpaceBook;
using devservice_detail::WsOut;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultPairExpiry = 10min;
constexpr Duration kDefaultWriteTimeout = 30s;

// WebSocket close codes: the token is not (or no longer) accepted; the client broke the
// protocol (its first message was not a `hello`).
constexpr uint16_t kCloseRevoked = 4403;
constexpr uint16_t kClosePolicy = 1008;

constexpr std::string_view kPairStartPath = "/app/pair/start";
constexpr std::string_view kPairPollPath = "/app/pair/poll";
constexpr std::string_view kPagePrefix = "/pair/";
constexpr std::string_view kDesktopCallPath = "/dev/desktop_call";
constexpr std::string_view kDesktopPath = "/dev/desktop";
constexpr std::string_view kTerminalCallPath = "/dev/terminal_call";
constexpr std::string_view kTerminalPath = "/dev/terminal";
constexpr std::string_view kPromptPath = "/dev/prompt";
constexpr std::string_view kChatPrefix = "/dev/chat/";
constexpr std::string_view kEnginesPath = "/dev/engines";
constexpr std::string_view kQuickFinishPath = "/dev/quick_finish";
constexpr std::string_view kQuickSettingsPath = "/dev/quick_settings";
constexpr std::string_view kNotifyStatsPath = "/dev/notify_stats";
constexpr std::string_view kUploadPrefix = "/dev/upload/";
constexpr std::string_view kInviteUsePath = "/dev/invite_use";

struct PairingAnswer {
  std::string code, poll_token, verify_url;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("code", &PairingAnswer::code), json::F("pollToken", &PairingAnswer::poll_token),
      json::F("verifyUrl", &PairingAnswer::verify_url));
};

struct PollRequest {
  std::string poll_token;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("pollToken", &PollRequest::poll_token));
};

struct PollAnswer {
  std::string status, token;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("status", &PollAnswer::status),
                      json::F("token", &PollAnswer::token, json::kOmitEmpty));
};

struct ErrorAnswer {
  std::string error;
  static constexpr auto kJsonFields = std::make_tuple(json::F("error", &ErrorAnswer::error));
};

struct ReadyMessage {
  std::string t = "ready", user_email, latest_version, boot_id;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("t", &ReadyMessage::t), json::F("userEmail", &ReadyMessage::user_email),
      json::F("latestVersion", &ReadyMessage::latest_version, json::kOmitEmpty),
      json::F("bootId", &ReadyMessage::boot_id));
};

struct ChatGoneMessage {
  std::string t = "chat_gone", chat_id;
  static constexpr auto kJsonFields = std::make_tuple(json::F("t", &ChatGoneMessage::t),
                                                      json::F("chatId", &ChatGoneMessage::chat_id));
};

struct PanelSendMessage {
  std::string t = "panel_send", req_id, chat_id;
  bool is_new = false;
  std::string engine, model, text, lang;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &PanelSendMessage::t),
                      json::F("reqId", &PanelSendMessage::req_id, json::kOmitEmpty),
                      json::F("chatId", &PanelSendMessage::chat_id, json::kOmitEmpty),
                      json::F("isNew", &PanelSendMessage::is_new, json::kOmitEmpty),
                      json::F("engine", &PanelSendMessage::engine, json::kOmitEmpty),
                      json::F("model", &PanelSendMessage::model, json::kOmitEmpty),
                      json::F("text", &PanelSendMessage::text, json::kOmitEmpty),
                      json::F("lang", &PanelSendMessage::lang, json::kOmitEmpty));
};

std::string PanelSendText(const PanelSend& p) {
  return json::Encode(PanelSendMessage{.req_id = p.req_id,
                                       .chat_id = p.chat_id,
                                       .is_new = p.is_new,
                                       .engine = p.engine,
                                       .model = p.model,
                                       .text = p.text,
                                       .lang = p.lang});
}

struct PanelStopMessage {
  std::string t = "panel_stop", chat_id;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("t", &PanelStopMessage::t), json::F("chatId", &PanelStopMessage::chat_id));
};

struct AppActionMessage {
  std::string t = "app_action", id, action, engine;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("t", &AppActionMessage::t), json::F("id", &AppActionMessage::id, json::kOmitEmpty),
      json::F("action", &AppActionMessage::action, json::kOmitEmpty),
      json::F("engine", &AppActionMessage::engine, json::kOmitEmpty));
};

struct PromptRequest {
  std::string text, engine, model, chat_id, lang;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("text", &PromptRequest::text), json::F("engine", &PromptRequest::engine),
      json::F("model", &PromptRequest::model), json::F("chatId", &PromptRequest::chat_id),
      json::F("lang", &PromptRequest::lang));
};

struct PromptAnswer {
  std::string req_id, chat_id;
  static constexpr auto kJsonFields = std::make_tuple(json::F("reqId", &PromptAnswer::req_id),
                                                      json::F("chatId", &PromptAnswer::chat_id));
};

struct QuickFinishRequest {
  std::string chat_id;
  bool error = false;
  std::string code = "internal";
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("chatId", &QuickFinishRequest::chat_id), json::F("error", &QuickFinishRequest::error),
      json::F("code", &QuickFinishRequest::code));
};

struct QuickSettingsRequest {
  int64_t rev = 0;
  std::optional<bool> done;
  static constexpr auto kJsonFields = std::make_tuple(json::F("rev", &QuickSettingsRequest::rev),
                                                      json::F("done", &QuickSettingsRequest::done));
};

struct NotifyStatMessage {
  std::string what, kind, engine;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("what", &NotifyStatMessage::what), json::F("kind", &NotifyStatMessage::kind),
      json::F("engine", &NotifyStatMessage::engine));
};

struct NotifyStatRow {
  std::string what, kind, engine;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("what", &NotifyStatRow::what), json::F("kind", &NotifyStatRow::kind),
                      json::F("engine", &NotifyStatRow::engine));
};

struct NotifyStatsAnswer {
  std::vector<NotifyStatRow> stats;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("stats", &NotifyStatsAnswer::stats, json::kEmptyAsList));
};

struct HelloMessage {
  std::string name, machine, os;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("name", &HelloMessage::name),
                      json::F("machine", &HelloMessage::machine), json::F("os", &HelloMessage::os));
};

void WriteDevice(json::Writer& w, const DevDevice& d) {
  w.BeginObject();
  w.Key("id");
  w.String(d.id);
  w.Key("name");
  w.String(d.name);
  if (!d.os.empty()) {
    w.Key("os");
    w.String(d.os);
  }
  w.Key("online");
  w.Bool(d.online);
  if (d.locked) {
    w.Key("locked");
    w.Bool(true);
  }
  if (d.self) {
    w.Key("self");
    w.Bool(true);
  }
  if (!d.brand.empty()) {
    w.Key("brand");
    w.String(d.brand);
  }
  w.EndObject();
}

// {"t":"devices","browsers":[...],"computers":[...]}
std::string DevicesMessage(const std::vector<DevDevice>& browsers,
                           const std::vector<DevDevice>& computers) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("t");
  w.String("devices");
  w.Key("browsers");
  w.BeginArray();
  for (const auto& d : browsers) WriteDevice(w, d);
  w.EndArray();
  w.Key("computers");
  w.BeginArray();
  for (const auto& d : computers) WriteDevice(w, d);
  w.EndArray();
  w.EndObject();
  return out;
}

// {"t":"space_state","previews":bool,"cards":[{"id","kind","name","online"},...]}: a card for
// each device, browsers first.
std::string SpaceStateMessage(bool previews, const std::vector<DevDevice>& browsers,
                              const std::vector<DevDevice>& computers) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("t");
  w.String("space_state");
  w.Key("previews");
  w.Bool(previews);
  w.Key("cards");
  w.BeginArray();
  for (const auto* list : {&browsers, &computers}) {
    for (const auto& d : *list) {
      w.BeginObject();
      w.Key("id");
      w.String(d.id);
      w.Key("kind");
      w.String(list == &browsers ? "browser" : "computer");
      w.Key("name");
      w.String(d.name);
      w.Key("online");
      w.Bool(d.online);
      w.EndObject();
    }
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// Whether the frame is a `quick` whose inner message is of this kind.
bool IsQuickOf(const WsFrame& f, std::string_view kind) {
  if (f.kind != "quick") return false;
  auto doc = json::Document::Parse(f.data);
  if (!doc || !doc->Root().IsObject()) return false;
  auto msg = doc->Root().Member("msg");
  if (!msg) return false;
  auto t = msg->Member("t");
  return t && t->StringOrEmpty() == kind;
}

// A call message: `tool` only for desktop calls, `args` left out when empty.
std::string CallMessage(std::string_view kind, std::string_view id, std::string_view tool,
                        std::string_view args) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("t");
  w.String(kind);
  w.Key("id");
  w.String(id);
  if (kind == "desktop_call") {
    w.Key("tool");
    w.String(tool);
  }
  if (!args.empty()) {
    w.Key("args");
    w.Raw(args);
  }
  w.EndObject();
  return out;
}

std::string DesktopCallMessage(std::string_view id, std::string_view tool, std::string_view args) {
  return CallMessage("desktop_call", id, tool, args);
}

std::string TerminalCallMessage(std::string_view id, std::string_view args) {
  return CallMessage("terminal_call", id, {}, args);
}

// Whether the frame is an answer of this kind whose member `member` (the call's id) is `id`.
bool IsAnswerFor(const WsFrame& f, std::string_view kind, std::string_view member,
                 std::string_view id) {
  if (f.kind != kind) return false;
  auto doc = json::Document::Parse(f.data);
  if (!doc || !doc->Root().IsObject()) return false;
  auto m = doc->Root().Member(member);
  return m && m->StringOrEmpty() == id;
}

bool IsResultFor(const WsFrame& f, std::string_view kind, std::string_view id) {
  return IsAnswerFor(f, kind, "id", id);
}

// The member `state` of a desktop_state message, as JSON text ("" when absent).
std::string StateOf(std::string_view data) {
  auto doc = json::Document::Parse(data);
  if (!doc || !doc->Root().IsObject()) return {};
  auto st = doc->Root().Member("state");
  return st ? st->Text() : std::string();
}

HttpAnswer JsonError(int status, std::string text) {
  return HttpAnswer::Json(status, json::Encode(ErrorAnswer{std::move(text)}));
}

// The member `t` of a JSON object, or "" for anything else.
std::string KindOf(std::string_view data) {
  auto doc = json::Document::Parse(data);
  if (!doc) return {};
  json::Value root = doc->Root();
  if (!root.IsObject()) return {};
  auto t = root.Member("t");
  return t ? std::string(t->StringOrEmpty()) : std::string();
}

std::string PairStateName(PairState s) {
  switch (s) {
    case PairState::kPending:
      return "pending";
    case PairState::kConfirmed:
      return "confirmed";
    case PairState::kExpired:
      return "expired";
  }
  return "";
}

}  // namespace

std::string HttpRequest::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::text::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

HttpAnswer HttpAnswer::Json(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

HttpAnswer HttpAnswer::Text(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "text/plain; charset=utf-8";
  return a;
}

HttpAnswer HttpAnswer::Redirect(int status, std::string location) {
  HttpAnswer a = Text(status, "see " + location + "\n");
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

struct DevService::Impl : devservice_detail::ServerHooks {
  explicit Impl(DevServiceOptions o) : opt(std::move(o)) {
    if (opt.pair_expiry == Duration::zero()) opt.pair_expiry = kDefaultPairExpiry;
    if (opt.write_timeout == Duration::zero()) opt.write_timeout = kDefaultWriteTimeout;
    ready = ReadyMessage{"ready", opt.user_email, opt.latest_version, opt.boot_id};
    std::tie(later_ctx, later_cancel) = base::WithCancel(base::Context::Background());
    routes = {
        {"POST", std::string(kPairStartPath), false, &Impl::pairStart},
        {"POST", std::string(kPairPollPath), false, &Impl::pairPoll},
        {"GET", std::string(kPagePrefix), true, &Impl::pairPage},
        {"POST", std::string(kPagePrefix), true, &Impl::pairConfirm},
        {"GET", std::string(devservice_detail::kDownloadsPrefix), true, &Impl::download},
        {"POST", std::string(kDesktopCallPath), false, &Impl::desktopCall},
        {"GET", std::string(kDesktopPath), false, &Impl::desktopRecord},
        {"POST", std::string(kTerminalCallPath), false, &Impl::terminalCall},
        {"GET", std::string(kTerminalPath), false, &Impl::terminalRecord},
        {"POST", std::string(kPromptPath), false, &Impl::prompt},
        {"GET", std::string(kChatPrefix), true, &Impl::chatRecord},
        {"GET", std::string(kEnginesPath), false, &Impl::enginesRecord},
        {"POST", std::string(kQuickFinishPath), false, &Impl::quickFinish},
        {"POST", std::string(kQuickSettingsPath), false, &Impl::quickSettings},
        {"GET", std::string(kNotifyStatsPath), false, &Impl::notifyStatsRecord},
        {"PUT", std::string(kUploadPrefix), true, &Impl::upload},
        {"OPTIONS", std::string(kUploadPrefix), true, &Impl::uploadPreflight},
        {"POST", std::string(kInviteUsePath), false, &Impl::inviteUse},
    };
    quick = QuickBook(
        QuickBook::Config{.memo = opt.run_memo, .delay = opt.quick_delay, .hold = opt.quick_hold});
    space_previews = opt.space_previews;
  }

  // --- routes (called under mu) ---

  // Matched by method and path (exact, or as a prefix); a path that matches with another
  // method is answered 405.
  struct Route {
    std::string method;
    std::string path;
    bool prefix;
    HttpAnswer (Impl::*handle)(const HttpRequest&);
  };

  HttpAnswer route(const HttpRequest& req) {
    std::string allowed;
    for (const Route& r : routes) {
      bool match = r.prefix ? req.path.starts_with(r.path) : req.path == r.path;
      if (!match) continue;
      if (r.method == req.method) return (this->*r.handle)(req);
      allowed += allowed.empty() ? r.method : ", " + r.method;
    }
    if (allowed.empty()) return JsonError(404, "not found");
    HttpAnswer a = JsonError(405, "method not allowed");
    a.headers.emplace_back("Allow", allowed);
    return a;
  }

  HttpAnswer pairStart(const HttpRequest& req) {
    auto doc = json::Document::Parse(req.body);
    if (!doc || !doc->Root().IsObject()) return JsonError(400, "the body must be a JSON object");
    std::string token = opt.token.empty() ? "dev-" + base::NewID() : opt.token;
    const DevPairing& p =
        pairings.Start(base_url, std::move(token), base::SteadyClock::now(), opt.pair_expiry);
    pending_logs.push_back("pairing " + p.code + " started; page " + p.verify_url);
    return HttpAnswer::Json(200, json::Encode(PairingAnswer{p.code, p.poll_token, p.verify_url}));
  }

  HttpAnswer pairPoll(const HttpRequest& req) {
    auto poll = json::Decode<PollRequest>(req.body);
    if (!poll || poll->poll_token.empty()) {
      return JsonError(400, "the body must be a JSON object with a pollToken");
    }
    PairState before = PairState::kPending;
    const DevPairing* p =
        pairings.Poll(poll->poll_token, base::SteadyClock::now(), opt.auto_confirm, &before);
    if (!p) return JsonError(404, "unknown pollToken");
    if (p->state != before) {
      pending_logs.push_back("pairing " + p->code + " " + PairStateName(p->state));
    }
    PollAnswer a{PairStateName(p->state), p->state == PairState::kConfirmed ? p->token : ""};
    return HttpAnswer::Json(200, json::Encode(a));
  }

  // GET /pair/<code>
  HttpAnswer pairPage(const HttpRequest& req) {
    std::string_view code = std::string_view(req.path).substr(kPagePrefix.size());
    const DevPairing* p = code.empty() || code.find('/') != std::string_view::npos
                              ? nullptr
                              : pairings.Find(code, base::SteadyClock::now());
    HttpAnswer a = HttpAnswer::Text(p ? 200 : 404, devservice_detail::PairingPage(p));
    a.content_type = "text/html; charset=utf-8";
    return a;
  }

  // POST /pair/<code>/confirm, from the page's button (or a test, or a script).
  HttpAnswer pairConfirm(const HttpRequest& req) {
    std::string_view rest = std::string_view(req.path).substr(kPagePrefix.size());
    constexpr std::string_view kSuffix = "/confirm";
    if (!rest.ends_with(kSuffix) || rest.size() == kSuffix.size()) {
      return JsonError(404, "not found");
    }
    std::string code(rest.substr(0, rest.size() - kSuffix.size()));
    auto page = [&](int status, std::string_view outcome) {
      HttpAnswer a = HttpAnswer::Text(status, devservice_detail::ConfirmationPage(code, outcome));
      a.content_type = "text/html; charset=utf-8";
      return a;
    };
    // A page of another site must not confirm a pairing in the person's browser.
    std::string origin = req.HeaderValue("Origin");
    if (!origin.empty() && origin != base_url) return page(403, "Refused: foreign origin.");
    auto r = pairings.Confirm(code, base::SteadyClock::now());
    if (!r) {
      bool unknown = !pairings.Find(code, base::SteadyClock::now());
      return page(unknown ? 404 : 410, r.error().Text());
    }
    pending_logs.push_back("pairing " + code + " confirmed");
    return page(200, "Confirmed. The app is paired; you can close this page.");
  }

  // GET /downloads/<name>: a published file, else one from release_dir.
  HttpAnswer download(const HttpRequest& req) {
    auto it = published.find(req.path);
    if (it != published.end()) return devservice_detail::FileAnswer(it->second);
    if (auto body = devservice_detail::ReadReleaseFile(opt.release_dir, req.path)) {
      return devservice_detail::FileAnswer(std::move(*body));
    }
    return JsonError(404, "not found");
  }

  // A page of another site must not drive this service from the person's browser.
  bool foreignOrigin(const HttpRequest& req) const {
    std::string origin = req.HeaderValue("Origin");
    return !origin.empty() && origin != base_url;
  }

  // POST /dev/desktop_call: a call for the latest connection whose hello was accepted.
  HttpAnswer desktopCall(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    auto call = devservice_detail::ReadPostedCall(devservice_detail::CallKind::kDesktop, req.body);
    if (!call) return JsonError(400, call.error().Text());
    size_t conn = 0;
    for (const auto& c : conns) {
      if (c.open && c.hello_ok) conn = c.id;
    }
    if (conn == 0 || !server || stopped) return JsonError(409, "no connection");
    server->Submit(conn, WsOut{.data = DesktopCallMessage(call->id, call->tool, call->args)},
                   nullptr);
    pending_logs.push_back("ws " + std::to_string(conn) + ": sent `desktop_call` " + call->id +
                           " (" + call->tool + ")");
    return HttpAnswer::Json(202, R"({"sent":true})");
  }

  // POST /dev/terminal_call: a terminal call for the latest connection whose hello was accepted.
  HttpAnswer terminalCall(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    auto call = devservice_detail::ReadPostedCall(devservice_detail::CallKind::kTerminal, req.body);
    if (!call) return JsonError(400, call.error().Text());
    size_t conn = 0;
    for (const auto& c : conns) {
      if (c.open && c.hello_ok) conn = c.id;
    }
    if (conn == 0 || !server || stopped) return JsonError(409, "no connection");
    server->Submit(conn, WsOut{.data = TerminalCallMessage(call->id, call->args)}, nullptr);
    pending_logs.push_back("ws " + std::to_string(conn) + ": sent `terminal_call` " + call->id);
    return HttpAnswer::Json(202, R"({"sent":true})");
  }

  // GET /dev/terminal: the terminal results received so far.
  HttpAnswer terminalRecord(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("results");
    w.BeginArray();
    for (const auto& f : frames) {
      if (f.kind == "terminal_result" && json::Document::Parse(f.data)) w.Raw(f.data);
    }
    w.EndArray();
    w.EndObject();
    return HttpAnswer::Json(200, std::move(out));
  }

  // GET /dev/desktop: the states and results received so far.
  HttpAnswer desktopRecord(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("states");
    w.BeginArray();
    for (const auto& f : frames) {
      if (f.kind != "desktop_state") continue;
      std::string st = StateOf(f.data);
      if (st.empty()) {
        w.Null();
      } else {
        w.Raw(st);
      }
    }
    w.EndArray();
    w.Key("results");
    w.BeginArray();
    for (const auto& f : frames) {
      if (f.kind == "desktop_result" && json::Document::Parse(f.data)) w.Raw(f.data);
    }
    w.EndArray();
    w.EndObject();
    return HttpAnswer::Json(200, std::move(out));
  }

  // The latest open connection whose hello was accepted; 0 when there is none (or the service
  // is not serving).
  size_t helloConn() const {
    size_t conn = 0;
    for (const auto& c : conns) {
      if (c.open && c.hello_ok) conn = c.id;
    }
    return server && !stopped ? conn : 0;
  }

  // POST /dev/prompt: a chat-panel prompt for the latest connection whose hello was accepted.
  HttpAnswer prompt(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    auto p = json::Decode<PromptRequest>(req.body);
    if (!p || p->text.empty()) {
      return JsonError(400, "the body must be a JSON object with a text");
    }
    size_t conn = helloConn();
    if (conn == 0) return JsonError(409, "no connection");
    PanelSend send{.req_id = "p-" + base::NewID(),
                   .chat_id = p->chat_id,
                   .is_new = p->chat_id.empty(),
                   .engine = p->engine.empty() ? "claude" : p->engine,
                   .model = p->model,
                   .text = p->text,
                   .lang = p->lang};
    if (send.is_new) send.chat_id = base::NewID();
    prompt_reqs.insert_or_assign(send.chat_id, send.req_id);
    server->Submit(conn, WsOut{.data = PanelSendText(send)}, nullptr);
    pending_logs.push_back("ws " + std::to_string(conn) + ": sent `panel_send` " + send.req_id +
                           " (chat " + send.chat_id + ")");
    return HttpAnswer::Json(202, json::Encode(PromptAnswer{send.req_id, send.chat_id}));
  }

  // GET /dev/chat/<id>: the answer to the prompt sent for the chat, and the chat as uploaded.
  HttpAnswer chatRecord(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    std::string_view id = std::string_view(req.path).substr(kChatPrefix.size());
    if (id.empty() || id.find('/') != std::string_view::npos) return JsonError(404, "not found");
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("chatId");
    w.String(id);
    w.Key("ack");
    const WsFrame* ack = nullptr;
    if (auto it = prompt_reqs.find(id); it != prompt_reqs.end()) {
      for (const auto& f : frames) {
        if (IsAnswerFor(f, "panel_send_ack", "reqId", it->second)) ack = &f;
      }
    }
    if (ack) {
      w.Raw(ack->data);
    } else {
      w.Null();
    }
    w.Key("chat");
    if (auto chat = chats.Find(id)) {
      w.BeginObject();
      w.Key("engine");
      w.String(chat->engine);
      w.Key("model");
      w.String(chat->model);
      w.Key("title");
      w.String(chat->title);
      w.Key("running");
      w.Bool(chat->running);
      w.Key("items");
      w.BeginArray();
      for (const auto& item : chat->items) w.Raw(item);
      w.EndArray();
      w.EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
    return HttpAnswer::Json(200, std::move(out));
  }

  // GET /dev/engines: the latest engines_state as received.
  HttpAnswer enginesRecord(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->kind == "engines_state") return HttpAnswer::Json(200, it->data);
    }
    return JsonError(404, "no engines_state yet");
  }

  // POST /dev/quick_finish: ends the going run of a chat, as FinishQuick.
  HttpAnswer quickFinish(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    auto f = json::Decode<QuickFinishRequest>(req.body);
    if (!f || f->chat_id.empty()) {
      return JsonError(400, "the body must be a JSON object with a chatId");
    }
    auto msgs = quick.Finish(f->chat_id, f->error, f->code);
    if (!msgs) return JsonError(404, "no run going in that chat");
    pending_logs.push_back(broadcastQuick(f->chat_id, *msgs));
    return HttpAnswer::Json(200, R"({"finished":true})");
  }

  // POST /dev/quick_settings: a top-level quick_settings for the latest connection.
  HttpAnswer quickSettings(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    auto q = json::Decode<QuickSettingsRequest>(req.body);
    if (!q) return JsonError(400, "the body must be a JSON object with rev and done");
    size_t conn = helloConn();
    if (conn == 0) return JsonError(409, "no connection");
    server->Submit(conn, WsOut{.data = QuickBook::TopSettings(q->rev, q->done)}, nullptr);
    pending_logs.push_back("ws " + std::to_string(conn) + ": sent `quick_settings` rev " +
                           std::to_string(q->rev));
    return HttpAnswer::Json(202, R"({"sent":true})");
  }

  // GET /dev/notify_stats: every notify_stat received, in order.
  HttpAnswer notifyStatsRecord(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    NotifyStatsAnswer a;
    for (const auto& n : notify_stats) a.stats.push_back({n.what, n.kind, n.engine});
    return HttpAnswer::Json(200, json::Encode(a));
  }

  // PUT /dev/upload/<fileId>: a file the page uploads to the address of a `file_granted`,
  // with the ticket as bearer token. The page's origin is its own scheme, so every answer
  // allows any origin: the ticket, not a cookie, is what counts.
  HttpAnswer upload(const HttpRequest& req) {
    auto [status, note] = quick.Upload(req.path.substr(kUploadPrefix.size()),
                                       req.HeaderValue("Authorization"), req.body.size());
    pending_logs.push_back("upload: " + note);
    HttpAnswer a =
        status == 200 ? HttpAnswer::Json(200, R"({"ok":true})") : JsonError(status, note);
    a.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return a;
  }
  HttpAnswer uploadPreflight(const HttpRequest&) {
    HttpAnswer a;
    a.status = 204;
    a.content_type.clear();
    a.headers = {{"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Allow-Methods", "PUT"},
                 {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                 {"Access-Control-Max-Age", "600"}};
    return a;
  }

  // POST /dev/invite_use {"code"}: a device joined with the invite, as the service would learn.
  HttpAnswer inviteUse(const HttpRequest& req) {
    if (foreignOrigin(req)) return JsonError(403, "foreign origin");
    auto doc = json::Document::Parse(req.body);
    std::string code;
    if (doc && doc->Root().IsObject()) code = devservice_detail::TextOf(doc->Root(), "code");
    if (!quick.UseInvite(code)) return JsonError(404, "no open invite with that code");
    pending_logs.push_back("invite " + code + " used");
    return HttpAnswer::Json(200, R"({"used":true})");
  }

  // --- window relays (under mu) ---

  // The space cards of connection `conn`: id -> kind, as space_state gives them.
  std::map<std::string, std::string> spaceCards(size_t conn) const {
    std::map<std::string, std::string> out;
    auto [browsers, computers] = deviceLists(conn);
    for (const auto& d : browsers) out[d.id] = "browser";
    for (const auto& d : computers) out[d.id] = "computer";
    return out;
  }

  // The device lists as told, or the default for connection `conn`: Chrome, and this
  // computer as its `hello` named it.
  std::pair<std::vector<DevDevice>, std::vector<DevDevice>> deviceLists(size_t conn) const {
    if (devices) return *devices;
    HelloMessage hello;
    if (auto it = hellos.find(conn); it != hellos.end()) hello = it->second;
    std::string os = hello.os.empty() ? "darwin" : hello.os;
    return {{DevDevice{
                .id = "browser-1", .name = "Chrome", .os = os, .online = true, .brand = "chrome"}},
            {DevDevice{.id = hello.machine.empty() ? "computer-1" : hello.machine,
                       .name = hello.name.empty() ? "This computer" : hello.name,
                       .os = os,
                       .online = true,
                       .self = true}}};
  }

  // Sends the end of a run to every connection that watches quick, without waiting for the
  // writes; answers the log line.
  std::string broadcastQuick(std::string_view chat_id, const std::vector<std::string>& msgs) {
    std::string to;
    for (const auto& c : conns) {
      if (!c.open || !c.hello_ok || !c.quick_watching || !server || stopped) continue;
      for (const auto& m : msgs) server->Submit(c.id, WsOut{.data = m}, nullptr);
      to += " " + std::to_string(c.id);
    }
    return "quick run of chat " + std::string(chat_id) + " ended; sent to" +
           (to.empty() ? " no connection (none watches)" : to);
  }

  // Ends the run `run` of the chat `delay` from now, on a task of its own.
  void quickLater(std::string chat_id, uint64_t run, Duration delay) {
    later.Go([this, chat_id = std::move(chat_id), run, delay, ctx = later_ctx] {
      if (!base::Sleep(ctx, delay)) return;
      std::string line;
      {
        std::lock_guard lock(mu);
        auto msgs = quick.EndLater(chat_id, run);
        if (!msgs) return;
        line = broadcastQuick(chat_id, *msgs);
      }
      log(line);
    });
  }

  // --- ServerHooks (the server's thread) ---

  HttpAnswer OnRequest(HttpRequest req) override {
    HttpAnswer a;
    std::vector<std::string> logs;
    std::string line = "http " + req.method + " " + req.path;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      auto it = scripts.find(req.path);
      if (it != scripts.end() && !it->second.empty()) {
        Scripted& s = it->second.front();
        a = s.answer;
        if (s.times > 0 && --s.times == 0) it->second.pop_front();
        line += " (scripted)";
      } else {
        a = route(req);
      }
      logs.swap(pending_logs);
      cv.notify_all();
    }
    log(line + " -> " + std::to_string(a.status));
    for (auto& l : logs) log(l);
    return a;
  }

  size_t OnOpen(std::string target, std::vector<Header> headers) override {
    size_t id;
    {
      std::lock_guard lock(mu);
      id = conns.size() + 1;
      conns.push_back(
          WsConnection{.id = id, .target = std::move(target), .headers = std::move(headers)});
      cv.notify_all();
    }
    log("ws " + std::to_string(id) + ": connected");
    return id;
  }

  std::vector<WsOut> OnMessage(size_t conn, bool binary, std::string data) override {
    std::vector<WsOut> out;
    std::string kind = KindOf(data);
    std::string line = "ws " + std::to_string(conn) + ": " + (binary ? "binary " : "") +
                       (kind.empty() ? "message" : "`" + kind + "`") + " (" +
                       std::to_string(data.size()) + " bytes)";
    {
      std::lock_guard lock(mu);
      WsConnection& c = conns.at(conn - 1);
      if (c.messages++ == 0) {
        std::optional<uint16_t> refuse = checkHello(binary, kind, data);
        c.hello_ok = !refuse;
        if (!refuse) {
          hello_tokens[conn] = helloToken(data);
          HelloMessage hello;
          (void)json::DecodeInto(data, hello);
          hellos[conn] = std::move(hello);
        }
        if (refuse) {
          line += *refuse == kCloseRevoked ? ": token refused" : ": not a hello";
          if (!stalled) out.push_back(WsOut{.kind = WsOut::Kind::kClose, .code = *refuse});
        } else if (opt.auto_ready && !stalled) {
          out.push_back(WsOut{.data = json::Encode(ready)});
          line += ", answered `ready`";
        }
      } else if (kind == "unpair" && c.hello_ok) {
        ++unpairs;
        // The service's answer: the computer is revoked, and its token never accepted again.
        if (answer_unpair && !stalled) {
          revoked.insert(hello_tokens[conn]);
          out.push_back(WsOut{.data = R"({"t":"revoked"})"});
          line += ", answered `revoked`";
        } else {
          line += ", not answered";
        }
      } else if (kind == "ping" && c.hello_ok && opt.answer_ping && !stalled) {
        out.push_back(WsOut{.data = R"({"t":"pong"})"});
      } else if (kind == "chat_put" && c.hello_ok && !stalled) {
        ChatBook::Outcome o = chats.Put(conn, data);
        if (o.drop) {
          out.push_back(WsOut{.kind = WsOut::Kind::kDrop});
        } else if (o.answer) {
          out.push_back(WsOut{.data = std::move(*o.answer)});
        }
        line += ": " + o.note;
      } else if (kind == "run_token" && c.hello_ok) {
        RunBook::Outcome o = runs.Token(conn, data, base_url + "/mcp", opt.run_memo, !stalled);
        for (RunBook::Answer& a : o.answers) {
          if (a.delay > Duration::zero()) {
            sendLater(conn, std::move(a.text), a.delay);
          } else {
            out.push_back(WsOut{.data = std::move(a.text)});
          }
        }
        line += ": " + o.note;
      } else if (kind == "run_end" && c.hello_ok) {
        line += ": " + runs.End(conn, data);
      } else if (kind == "chat_del" && c.hello_ok) {
        line += ": " + runs.Del(conn, data);
      } else if (kind == "devices_watch" && c.hello_ok && !stalled) {
        auto [browsers, computers] = deviceLists(conn);
        out.push_back(WsOut{.data = DevicesMessage(browsers, computers)});
        line += ", answered `devices`";
      } else if (kind == "quick_watch" && c.hello_ok) {
        c.quick_watching = true;
        if (opt.quick_ready && !stalled) {
          out.push_back(WsOut{.data = R"({"t":"quick_ready"})"});
          line += ", answered `quick_ready`";
        }
      } else if (kind == "quick_unwatch" && c.hello_ok) {
        c.quick_watching = false;
      } else if (kind == "quick" && c.hello_ok && !stalled) {
        QuickBook::Outcome o = quick.Handle(data);
        for (auto& a : o.answers) out.push_back(WsOut{.data = std::move(a)});
        for (auto& a : o.top) out.push_back(WsOut{.data = std::move(a)});
        if (o.later) quickLater(std::move(o.later->chat_id), o.later->run, o.later->delay);
        line += ": " + o.note;
      } else if (kind == "space_watch" && c.hello_ok) {
        auto doc = json::Document::Parse(data);
        std::optional<json::Value> on;
        if (doc && doc->Root().IsObject()) on = doc->Root().Member("on");
        bool watch = on && on->Bool().value_or(false);
        space_watches.push_back(watch);
        if (watch && !stalled) {
          auto [browsers, computers] = deviceLists(conn);
          out.push_back(WsOut{.data = SpaceStateMessage(space_previews, browsers, computers)});
          line += ", answered `space_state`";
        }
      } else if (kind.starts_with("space_") && c.hello_ok && !stalled) {
        std::string answer = spaces.Handle(data, spaceCards(conn));
        if (!answer.empty()) {
          out.push_back(WsOut{.data = std::move(answer)});
          line += ", answered";
        }
      } else if (kind == "notify_stat" && c.hello_ok) {
        NotifyStatMessage n;
        (void)json::DecodeInto(data, n);
        notify_stats.push_back({.conn = conn, .what = n.what, .kind = n.kind, .engine = n.engine});
        line += ": " + n.what + " " + n.kind + " " + n.engine;
      }
      frames.push_back(WsFrame{conn, binary, std::move(data), std::move(kind)});
      cv.notify_all();
    }
    log(line);
    return out;
  }

  // The `token` of a `hello`, "" when it has none.
  static std::string helloToken(const std::string& data) {
    auto doc = json::Document::Parse(data);
    if (!doc) return {};
    auto token = doc->Root().Member("token");
    return token ? std::string(token->StringOrEmpty()) : std::string();
  }

  // Nothing for a good `hello`, else the close code to refuse it with. Under mu.
  std::optional<uint16_t> checkHello(bool binary, const std::string& kind,
                                     const std::string& data) const {
    if (binary || kind != "hello") return kClosePolicy;
    std::string t = helloToken(data);
    bool ok = (opt.token.empty() ? !t.empty() : t == opt.token) && !revoked.contains(t);
    return ok ? std::nullopt : std::optional<uint16_t>(kCloseRevoked);
  }

  void OnEnd(size_t conn, std::optional<uint16_t> client_close_code, std::string how) override {
    {
      std::lock_guard lock(mu);
      WsConnection& c = conns.at(conn - 1);
      c.open = false;
      c.client_close_code = client_close_code;
      c.end = how;
      cv.notify_all();
    }
    log("ws " + std::to_string(conn) + ": " + how);
  }

  bool Reading() override {
    std::lock_guard lock(mu);
    return !stop_reading;
  }

  void Log(std::string line) override { log(line); }

  void log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }

  // Writes `text` on the connection `delay` from now, on a task of its own (the server's thread
  // must not wait). Under mu.
  void sendLater(size_t conn, std::string text, Duration delay) {
    later.Go([this, conn, text = std::move(text), delay, ctx = later_ctx]() mutable {
      if (base::Sleep(ctx, delay)) (void)submit(conn, WsOut{.data = std::move(text)});
    });
  }

  // --- scripted writes (caller's thread) ---

  base::Status submit(size_t conn, WsOut out) {
    struct Done {
      bool done = false;
      base::Status status;
    };
    auto d = std::make_shared<Done>();
    std::unique_lock lock(mu);
    if (!server || stopped) return base::Fail("service stopped");
    if (conn == 0) conn = conns.size();
    if (conn == 0 || conn > conns.size()) {
      return base::Fail("no connection " + std::to_string(conn));
    }
    if (!conns[conn - 1].open)
      return base::Fail("connection " + std::to_string(conn) + " has ended");
    Server* srv = server.get();
    lock.unlock();
    srv->Submit(conn, std::move(out), [this, d](base::Status st) {
      std::lock_guard lock(mu);
      d->status = std::move(st);
      d->done = true;
      cv.notify_all();
    });
    lock.lock();
    // The server drops the write after write_timeout; the extra second covers its own wake-up.
    bool ended = cv.wait_for(lock, opt.write_timeout + 5s, [&] { return d->done || stopped; });
    if (d->done) return std::move(d->status);
    return base::Fail(ended ? "service stopped" : "write did not finish");
  }

  // Waits until pred holds, the limit passes or the service stops; answers pred's last value.
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, Duration limit, Pred pred) const {
    bool met = false;
    cv.wait_until(lock, base::detail::SaturatingAdd(base::SteadyClock::now(), limit), [&] {
      met = pred();
      return met || stopped;
    });
    return met;
  }

  struct Scripted {
    HttpAnswer answer;
    size_t times;
  };

  DevServiceOptions opt;
  std::vector<Route> routes;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::unique_ptr<Server> server;  // set by Start; kept after Stop (its thread is joined)
  bool stopped = false;
  std::string base_url, ws_url;
  uint16_t port = 0;
  ReadyMessage ready;
  bool stalled = false;
  bool stop_reading = false;
  bool answer_unpair = true;
  std::map<size_t, std::string> hello_tokens;  // connection -> the token its `hello` carried
  std::map<size_t, HelloMessage> hellos;       // connection -> its `hello`'s name and machine
  std::set<std::string, std::less<>> revoked;  // tokens of computers unpaired here
  size_t unpairs = 0;
  std::vector<WsConnection> conns;
  std::vector<WsFrame> frames;
  std::vector<HttpRequest> requests;
  std::map<std::string, std::deque<Scripted>, std::less<>> scripts;
  PairingBook pairings;
  ChatBook chats;
  RunBook runs;
  QuickBook quick{QuickBook::Config{}};
  SpaceBook spaces;
  // The device lists SetDevices gave; the default until then.
  std::optional<std::pair<std::vector<DevDevice>, std::vector<DevDevice>>> devices;
  bool space_previews = true;
  std::vector<bool> space_watches;
  std::vector<DevNotifyStat> notify_stats;
  std::map<std::string, std::string, std::less<>> published;  // path -> body
  // The request id of the prompt POST /dev/prompt sent last for each chat.
  std::map<std::string, std::string, std::less<>> prompt_reqs;
  std::vector<std::string> pending_logs;  // lines of route handlers, logged after the lock
  // Answers sent later (RunTokenScript::delay); Stop cancels their waits and joins them.
  base::Context later_ctx;
  base::CancelFunc later_cancel;
  base::TaskGroup later;
};

DevService::DevService(DevServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

DevService::~DevService() { Stop(); }

base::Status DevService::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->server || impl_->stopped) return base::Fail("the service was started before");
  }
  bool tls = !impl_->opt.tls_cert_pem.empty() || !impl_->opt.tls_key_pem.empty();
  if (tls && (impl_->opt.tls_cert_pem.empty() || impl_->opt.tls_key_pem.empty())) {
    return base::Fail("tls needs both a certificate and a key");
  }
  devservice_detail::ServerConfig config{
      .port = impl_->opt.port,
      .tls_cert_pem = impl_->opt.tls_cert_pem,
      .tls_key_pem = impl_->opt.tls_key_pem,
      .write_timeout = impl_->opt.write_timeout,
      .port_wait = impl_->opt.port_wait,
  };
  auto server = Server::Listen(config, *impl_);
  if (!server) return base::Fail(server.error());
  Server* srv = server->get();
  {
    // Published before the first request is served: pairing answers carry the base URL.
    std::lock_guard lock(impl_->mu);
    impl_->port = srv->Port();
    std::string host = "127.0.0.1:" + std::to_string(impl_->port);
    impl_->base_url = (tls ? "https://" : "http://") + host;
    impl_->ws_url = (tls ? "wss://" : "ws://") + host + "/app";
    impl_->quick.SetBase(impl_->base_url);
  }
  if (auto st = srv->Run(); !st) return st;
  std::lock_guard lock(impl_->mu);
  impl_->server = std::move(*server);
  return {};
}

void DevService::Stop() {
  Server* srv;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->server || impl_->stopped) return;
    impl_->stopped = true;
    srv = impl_->server.get();
    impl_->cv.notify_all();
  }
  impl_->later_cancel();
  srv->Stop();
  impl_->later.Wait();
}

uint16_t DevService::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string DevService::BaseURL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->base_url;
}

std::string DevService::WebSocketURL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_url;
}

size_t DevService::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

bool DevService::WaitForConnections(size_t n, Duration limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->waitFor(lock, limit, [&] { return impl_->conns.size() >= n; });
}

std::optional<WsConnection> DevService::Connection(size_t id) const {
  std::lock_guard lock(impl_->mu);
  if (id == 0 || id > impl_->conns.size()) return std::nullopt;
  return impl_->conns[id - 1];
}

std::optional<WsConnection> DevService::WaitForEnd(size_t id, Duration limit) const {
  std::unique_lock lock(impl_->mu);
  bool ended = impl_->waitFor(lock, limit, [&] {
    return id > 0 && id <= impl_->conns.size() && !impl_->conns[id - 1].open;
  });
  if (!ended) return std::nullopt;
  return impl_->conns[id - 1];
}

std::vector<WsFrame> DevService::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<WsFrame> DevService::WaitForFrames(const std::function<bool(const WsFrame&)>& match,
                                               size_t count, Duration limit) const {
  std::vector<WsFrame> out;
  size_t seen = 0;  // frames already looked at: each is matched once
  std::unique_lock lock(impl_->mu);
  impl_->waitFor(lock, limit, [&] {
    for (; seen < impl_->frames.size() && out.size() < count; ++seen) {
      if (match(impl_->frames[seen])) out.push_back(impl_->frames[seen]);
    }
    return out.size() >= count;
  });
  return out;
}

std::vector<WsFrame> DevService::WaitForFrames(std::string_view kind, size_t count,
                                               Duration limit) const {
  return WaitForFrames([kind](const WsFrame& f) { return f.kind == kind; }, count, limit);
}

base::Status DevService::Send(std::string text, size_t conn) {
  return impl_->submit(conn, WsOut{.kind = WsOut::Kind::kText, .data = std::move(text)});
}

base::Status DevService::SendBinary(std::string data, size_t conn) {
  return impl_->submit(conn, WsOut{.kind = WsOut::Kind::kBinary, .data = std::move(data)});
}

base::Status DevService::SendRevoked(size_t conn) { return Send(R"({"t":"revoked"})", conn); }

base::Status DevService::SendOversized(size_t bytes, size_t conn) {
  constexpr std::string_view kHead = R"({"t":"big","pad":")";
  constexpr std::string_view kTail = R"("})";
  std::string text;
  if (bytes < kHead.size() + kTail.size()) {
    text.assign(bytes, 'x');
  } else {
    text.reserve(bytes);
    text += kHead;
    text.append(bytes - kHead.size() - kTail.size(), 'x');
    text += kTail;
  }
  return Send(std::move(text), conn);
}

base::Status DevService::Close(uint16_t code, size_t conn) {
  return impl_->submit(conn, WsOut{.kind = WsOut::Kind::kClose, .code = code});
}

base::Status DevService::Drop(size_t conn) {
  return impl_->submit(conn, WsOut{.kind = WsOut::Kind::kDrop});
}

void DevService::AnswerUnpair(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_unpair = on;
}

size_t DevService::Unpairs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unpairs;
}

void DevService::Stall(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stalled = on;
}

void DevService::StopReading(bool on) {
  Server* srv;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop_reading = on;
    srv = impl_->stopped ? nullptr : impl_->server.get();
  }
  if (!on && srv) srv->ResumeReading();
}

void DevService::SetReady(std::string user_email, std::string latest_version, std::string boot_id) {
  std::lock_guard lock(impl_->mu);
  impl_->ready =
      ReadyMessage{"ready", std::move(user_email), std::move(latest_version), std::move(boot_id)};
}

void DevService::ScriptChatPut(ChatPutScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->chats.Script(std::move(script));
}

std::optional<DevChat> DevService::Chat(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->chats.Find(id);
}

bool DevService::WaitForChatItems(std::string_view id, size_t n, Duration limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->waitFor(lock, limit, [&] {
    auto c = impl_->chats.Find(id);
    return c && c->items.size() >= n;
  });
}

std::vector<ChatPutConflict> DevService::ChatPutConflicts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->chats.Conflicts();
}

std::vector<ChatPutResend> DevService::ChatPutResends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->chats.Resends();
}

base::Status DevService::SendChatGone(std::string_view chatId, size_t conn) {
  return Send(json::Encode(ChatGoneMessage{.chat_id = std::string(chatId)}), conn);
}

void DevService::ScriptRunToken(RunTokenScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->runs.Script(std::move(script));
}

std::vector<DevRunToken> DevService::RunTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->runs.Tokens();
}

std::vector<DevRunEnd> DevService::RunEnds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->runs.Ends();
}

std::vector<DevRunEnd> DevService::WaitForRunEnds(size_t n, Duration limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->waitFor(lock, limit, [&] { return impl_->runs.Ends().size() >= n; });
  return impl_->runs.Ends();
}

std::vector<DevChatDel> DevService::ChatDels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->runs.Dels();
}

std::string DevService::NewBootID() {
  std::lock_guard lock(impl_->mu);
  impl_->ready.boot_id = "boot-" + base::NewID();
  return impl_->ready.boot_id;
}

base::Status DevService::SendDesktopCall(std::string_view id, std::string_view tool,
                                         std::string_view args, size_t conn) {
  return Send(DesktopCallMessage(id, tool, args), conn);
}

std::optional<WsFrame> DevService::WaitForDesktopResult(std::string_view id, Duration limit) const {
  auto found = WaitForFrames(
      [id](const WsFrame& f) { return IsResultFor(f, "desktop_result", id); }, 1, limit);
  if (found.empty()) return std::nullopt;
  return found.front();
}

base::Status DevService::SendTerminalCall(std::string_view id, std::string_view args, size_t conn) {
  return Send(TerminalCallMessage(id, args), conn);
}

std::optional<WsFrame> DevService::WaitForTerminalResult(std::string_view id,
                                                         Duration limit) const {
  auto found = WaitForFrames(
      [id](const WsFrame& f) { return IsResultFor(f, "terminal_result", id); }, 1, limit);
  if (found.empty()) return std::nullopt;
  return found.front();
}

base::Status DevService::SendPanelSend(const PanelSend& send, size_t conn) {
  return Send(PanelSendText(send), conn);
}

base::Status DevService::SendPanelStop(std::string_view chatId, size_t conn) {
  return Send(json::Encode(PanelStopMessage{.chat_id = std::string(chatId)}), conn);
}

base::Status DevService::SendAppAction(std::string_view id, std::string_view action,
                                       std::string_view engine, size_t conn) {
  return Send(
      json::Encode(AppActionMessage{
          .id = std::string(id), .action = std::string(action), .engine = std::string(engine)}),
      conn);
}

std::optional<WsFrame> DevService::WaitForPanelAck(std::string_view reqId, Duration limit) const {
  auto found = WaitForFrames(
      [reqId](const WsFrame& f) { return IsAnswerFor(f, "panel_send_ack", "reqId", reqId); }, 1,
      limit);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<WsFrame> DevService::WaitForAppActionResult(std::string_view id,
                                                          Duration limit) const {
  auto found = WaitForFrames(
      [id](const WsFrame& f) { return IsResultFor(f, "app_action_result", id); }, 1, limit);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<std::string> DevService::EnginesStates() const {
  std::vector<std::string> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& f : impl_->frames) {
    if (f.kind == "engines_state") out.push_back(f.data);
  }
  return out;
}

std::vector<std::string> DevService::DesktopStates() const {
  std::vector<std::string> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& f : impl_->frames) {
    if (f.kind == "desktop_state") out.push_back(StateOf(f.data));
  }
  return out;
}

void DevService::SetDevices(std::vector<DevDevice> browsers, std::vector<DevDevice> computers) {
  std::lock_guard lock(impl_->mu);
  impl_->devices.emplace(std::move(browsers), std::move(computers));
}

base::Status DevService::SendDevices(size_t conn) {
  std::string text;
  {
    std::lock_guard lock(impl_->mu);
    auto [browsers, computers] = impl_->deviceLists(conn == 0 ? impl_->conns.size() : conn);
    text = DevicesMessage(browsers, computers);
  }
  return Send(std::move(text), conn);
}

void DevService::ScriptQuick(QuickRunScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->quick.Script(std::move(script));
}

base::Status DevService::FinishQuick(std::string_view chatId, bool error, std::string_view code) {
  std::string line;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return base::Fail("service stopped");
    auto msgs = impl_->quick.Finish(chatId, error, code);
    if (!msgs) return base::Fail("no quick run going in chat " + std::string(chatId));
    line = impl_->broadcastQuick(chatId, *msgs);
  }
  impl_->log(line);
  return {};
}

std::vector<WsFrame> DevService::WaitForQuick(std::string_view kind, size_t count,
                                              Duration limit) const {
  return WaitForFrames([kind](const WsFrame& f) { return IsQuickOf(f, kind); }, count, limit);
}

bool DevService::UseInvite(std::string_view code) {
  std::lock_guard lock(impl_->mu);
  return impl_->quick.UseInvite(code);
}

base::Status DevService::SendQuickSettings(int64_t rev, std::optional<bool> done, size_t conn) {
  return Send(QuickBook::TopSettings(rev, done), conn);
}

void DevService::SetSpacePreviews(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->space_previews = on;
}

std::vector<bool> DevService::SpaceWatches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->space_watches;
}

std::vector<DevNotifyStat> DevService::NotifyStats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->notify_stats;
}

std::vector<DevNotifyStat> DevService::WaitForNotifyStats(size_t n, Duration limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->waitFor(lock, limit, [&] { return impl_->notify_stats.size() >= n; });
  return impl_->notify_stats;
}

size_t DevService::CountFrames(std::string_view kind) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->frames.begin(), impl_->frames.end(),
                                           [&](const WsFrame& f) { return f.kind == kind; }));
}

std::vector<HttpRequest> DevService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<HttpRequest> DevService::WaitForRequests(std::string_view path, size_t count,
                                                     Duration limit) const {
  std::vector<HttpRequest> out;
  size_t seen = 0;
  std::unique_lock lock(impl_->mu);
  impl_->waitFor(lock, limit, [&] {
    for (; seen < impl_->requests.size() && out.size() < count; ++seen) {
      if (impl_->requests[seen].path == path) out.push_back(impl_->requests[seen]);
    }
    return out.size() >= count;
  });
  return out;
}

void DevService::Script(std::string path, HttpAnswer answer, size_t times) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(path)].push_back(Impl::Scripted{std::move(answer), times});
}

void DevService::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

void DevService::Publish(std::string path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->published.insert_or_assign(std::move(path), std::move(body));
}

std::vector<DevPairing> DevService::Pairings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pairings.All(base::SteadyClock::now());
}

std::optional<DevPairing> DevService::WaitForPairing(size_t n, Duration limit) const {
  std::unique_lock lock(impl_->mu);
  std::vector<DevPairing> all;
  impl_->waitFor(lock, limit, [&] {
    all = impl_->pairings.All(base::SteadyClock::now());
    return n > 0 && all.size() >= n;
  });
  if (n == 0 || all.size() < n) return std::nullopt;
  return all[n - 1];
}

base::Status DevService::ConfirmPairing(std::string_view code) {
  std::string line;
  {
    std::lock_guard lock(impl_->mu);
    auto r = impl_->pairings.Confirm(code, base::SteadyClock::now());
    if (!r) return base::Fail(r.error());
    line = "pairing " + (*r)->code + " confirmed by the test";
  }
  impl_->log(line);
  return {};
}

base::Status DevService::ExpirePairing(std::string_view code) {
  std::lock_guard lock(impl_->mu);
  return impl_->pairings.Expire(code, base::SteadyClock::now());
}

}  // namespace pelmora::testkit
