#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

// The development service: the service's side of the app's protocol on a loopback port, for
// tests and for running the app locally (tools/devservice). See README.md beside this file.
namespace pelmora::testkit {

using base::Duration;

// How long the Wait* calls wait when the caller names no limit.
inline constexpr Duration kDevServiceWait = std::chrono::seconds(30);
// How long a test waits for a fixed port that another program on the machine holds.
inline constexpr Duration kFixedPortWait = std::chrono::minutes(2);

struct DevServiceOptions {
  // 0: an ephemeral port (Port() tells which).
  uint16_t port = 0;
  // How long Start tries again while a fixed port is held by another socket; zero: it fails at
  // once. Tests on the build's fixed ports set kFixedPortWait: on a machine running many tests,
  // any connection's local end may hold such a port for a while.
  Duration port_wait{};
  // The access token `hello` must carry and the token a confirmed pairing hands out. Empty:
  // `hello` may carry any non-empty token, and each pairing hands out a new random one.
  std::string token;
  // The members of `ready` (latest_version is left out of the message when empty).
  std::string user_email = "dev@pelmora.test";
  std::string latest_version;
  std::string boot_id = "boot-1";
  // The `memo` of every run token granted: the person's standing note (also the memo of the
  // quick settings until a `quick_settings_set` changes it).
  std::string run_memo;
  bool auto_ready = true;   // answer a good `hello` with `ready`
  bool answer_ping = true;  // answer `ping` with `pong`
  // A pairing confirms itself at its first poll, which then carries the token.
  bool auto_confirm = false;
  // How long a pairing can be confirmed after its start; zero: 10 minutes.
  Duration pair_expiry{};
  // How long Send, Close and the other scripted writes wait for the write to finish before the
  // connection is dropped and the call fails; zero: 30 s.
  Duration write_timeout{};
  // When both are set, every connection is TLS (https and wss) with this certificate chain and
  // private key, PEM (see MakeTestCertificate).
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Release files: GET /downloads/<name> answers the file <name> in this folder (read at each
  // request; no ".." segments). Files given to Publish come first.
  std::string release_dir;
  // Answer `quick_watch` with `quick_ready`; off, the relay looks unavailable to the page.
  bool quick_ready = true;
  // How long after its `chat_send` a quick run ends; zero: at once, in the same answer.
  Duration quick_delay{};
  // Every quick run waits before its end until FinishQuick (unless a script says otherwise).
  bool quick_hold = false;
  // The `previews` member of `space_state`.
  bool space_previews = true;
  // Called with one line for each thing that happens (connections, frames by kind, pairings,
  // requests). Runs on the service's own thread, never under its lock; the token never appears.
  std::function<void(std::string_view)> log;
};

// One header of a request, name and value as received.
using Header = std::pair<std::string, std::string>;

// A WebSocket message the service received.
struct WsFrame {
  size_t conn = 0;      // the connection's number, from 1 in the order of acceptance
  bool binary = false;  // a binary message (else text)
  std::string data;     // the payload, byte for byte
  std::string kind;     // member `t` when the payload is a JSON object with a text `t`, else ""
};

// One WebSocket connection to /app.
struct WsConnection {
  size_t id = 0;
  std::string target;           // the request target of the upgrade, e.g. "/app"
  std::vector<Header> headers;  // the upgrade request's headers
  bool hello_ok = false;        // a `hello` with an accepted token arrived first
  bool quick_watching = false;  // its latest `quick_watch` was not followed by `quick_unwatch`
  size_t messages = 0;          // messages received on it
  bool open = true;             // false once the connection has ended
  // The code of the close frame the client sent, when it sent one.
  std::optional<uint16_t> client_close_code;
  // How the connection ended: "closed by the client (code N)", "dropped by the service",
  // the read error's text, ...; empty while open.
  std::string end;
};

// An HTTP request the service received (the WebSocket upgrades are not among them).
struct HttpRequest {
  std::string method;  // "POST"
  std::string target;  // path and query, as sent
  std::string path;    // the target without its query
  std::vector<Header> headers;
  std::string body;
  // The value of the first header of that name (ASCII case ignored), or "".
  std::string HeaderValue(std::string_view name) const;
};

// An answer the service gives instead of its own (DevService::Script), or that a route gives.
struct HttpAnswer {
  int status = 200;  // any three-digit code
  std::string body;
  std::string content_type = "application/json";  // no Content-Type header when empty
  std::vector<Header> headers;                    // extra headers, e.g. Location
  // Waits before the status line is sent.
  Duration delay_head{};
  // Waits after the head (and the first half of the body) are sent, before the rest follows.
  Duration delay_body{};
  // The Content-Length header: the body's size when absent. A negative value sends none, and
  // the body ends when the connection closes; any other value is declared as it stands (so a
  // shorter body is cut off by the close that follows it).
  std::optional<int64_t> content_length;
  // Ends the connection without a word instead of answering (after delay_head), as a failing
  // network would.
  bool drop = false;

  static HttpAnswer Json(int status, std::string body);
  static HttpAnswer Text(int status, std::string body);
  // A redirect to `location` with this status (301, 302, 303, 307, 308).
  static HttpAnswer Redirect(int status, std::string location);
};

// How the service treats one `chat_put` instead of its own way (DevService::ScriptChatPut).
struct ChatPutScript {
  enum class Reply {
    kOwn,    // the service's own handling (to script a later request)
    kError,  // answer `chat_put_ack` with ok false, `error` and the items held (`have`)
    kNone,   // answer nothing
    kDrop,   // end the connection at once instead of answering
  };
  Reply reply = Reply::kError;
  std::string error;  // kError: the code (`busy`, `too_big`, `gap`, any other)
  // Store the request's items first, as the service's own handling would: the request
  // reached the service and only its answer is lost or replaced.
  bool store = false;
};

// One chat as the service holds it from `chat_put` requests.
struct DevChat {
  std::string engine, model, title;
  bool running = false;
  std::vector<std::string> items;  // each item's JSON text as received, by index
};

// An item that a request sent again differently at an index the service already held; the
// service keeps the later one.
struct ChatPutConflict {
  std::string chat;
  size_t index = 0;
  std::string held, got;
};

// An item sent again on a connection on which the service had already acknowledged it.
struct ChatPutResend {
  size_t conn = 0;
  std::string chat;
  size_t index = 0;
};

// How the service answers one `run_token` instead of its own way (DevService::ScriptRunToken).
// Its own way is a grant: {"t":"run_token_ack","runId","ok":true,"token","mcpUrl","memo"} with
// a fresh token and the tool endpoint `<base>/mcp`.
struct RunTokenScript {
  enum class Reply {
    kGrant,   // a grant, as the service's own
    kRefuse,  // ok false, with `error` when it is not empty
    kNone,    // no answer at all
  };
  Reply reply = Reply::kGrant;
  std::string error;   // kRefuse: the code (`too_many`, `device_off`, `locked`, any other)
  Duration delay{};    // the answer comes this much later
  bool twice = false;  // a second answer follows the first (a grant with a token of its own)
  std::string run_id;  // the answer names this run instead of the request's
  std::string token;   // a grant hands out this token instead of a fresh one
};

// A `run_token` as the service received it, with the tokens handed out in answer.
struct DevRunToken {
  size_t conn = 0;
  std::string run_id;
  std::vector<std::string> active;
  std::string chat;
  std::string files;   // the member's JSON text; empty when absent
  std::string target;  // the member's JSON text; empty when absent
  std::string engine;
  std::vector<std::string> tokens;  // granted for it (none when refused or not answered)
};

// A `run_end` as received.
struct DevRunEnd {
  size_t conn = 0;
  std::string run_id;
  std::string usage;  // the member's JSON text; empty when absent
};

// A `chat_del` as received.
struct DevChatDel {
  size_t conn = 0;
  std::string chat_id;
};

// One `panel_send` as the service's chat panel sends it. Empty members (and `isNew` false) are
// left out of the message, so a test can send one without a request id.
struct PanelSend {
  std::string req_id;
  std::string chat_id;
  bool is_new = false;  // the chat id is new, chosen by the service
  std::string engine;
  std::string model;
  std::string text;
  std::string lang;
};

// One row of the device list (`devices`). Empty `os` and `brand`, and `locked` and `self`
// false, are left out of the message.
struct DevDevice {
  std::string id, name, os;
  bool online = false;
  bool locked = false;
  bool self = false;
  std::string brand;
};

// How one quick run (a `chat_send`) ends instead of the service's own way
// (DevService::ScriptQuick).
struct QuickRunScript {
  enum class End {
    kDone,   // `done` and the reply, after `delay` (else the options' quick_delay)
    kError,  // an `error` event with `error`, after `delay` (else quick_delay)
    kHold,   // nothing until FinishQuick
  };
  End end = End::kDone;
  std::string error = "internal";  // kError: the code
  Duration delay{};
};

// A `notify_stat` as received.
struct DevNotifyStat {
  size_t conn = 0;
  std::string what, kind, engine;
};

enum class PairState { kPending, kConfirmed, kExpired };

// One pairing started with POST /app/pair/start.
struct DevPairing {
  std::string code;        // shown to the person; also the page's name
  std::string poll_token;  // what the app polls with
  std::string verify_url;  // the pairing page
  PairState state = PairState::kPending;
  std::string token;  // the access token the poll hands out once confirmed
  size_t polls = 0;   // polls that named this pairing
};

// The service. Loopback only (127.0.0.1); one port serves HTTP and the WebSocket at /app.
//
// WebSocket /app: the first message must be a text `hello` whose `token` is accepted
// (DevServiceOptions::token); a wrong, missing or empty token closes the connection with 4403,
// and a first message that is not a `hello` object with 1008. An accepted `hello` is answered
// with `ready` {userEmail, latestVersion, bootId}, each `ping` with `pong`, `unpair` with
// `revoked` (AnswerUnpair). Every message
// received is recorded byte for byte, in order of arrival, with its connection's number.
//
// The scripted writes (Send, Close, Drop, ...) go to connection `conn`, 0 meaning the latest
// connection accepted; they fail when that connection has ended. Each waits until its frame is
// written, at most write_timeout, after which the connection is dropped.
//
// HTTP: POST /app/pair/start, POST /app/pair/poll, the pairing page GET /pair/<code> and its
// confirmation POST /pair/<code>/confirm; release files under GET /downloads/ (Publish,
// release_dir). Script() makes any path answer as told instead.
//
// THREAD SAFETY: every method may be called from any thread but the service's own (the log
// hook must not call back). Start and Stop are not to be called concurrently with each other.
class DevService {
 public:
  explicit DevService(DevServiceOptions options = {});
  ~DevService();  // Stop()
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Listens and starts the service's thread. Fails when the port cannot be bound, the TLS
  // certificate or key is unusable, or the service was started before.
  base::Status Start();
  // Closes the listener and every connection at once (no close frames; a stalled client does
  // not hold it up), ends every waiting call and joins the service's thread. Calls after it
  // fail with "service stopped".
  void Stop();

  uint16_t Port() const;
  std::string BaseURL() const;       // "http://127.0.0.1:<port>", "https://..." with TLS
  std::string WebSocketURL() const;  // "ws://127.0.0.1:<port>/app", "wss://..." with TLS

  // --- WebSocket /app ----------------------------------------------------------------------

  size_t Connections() const;  // WebSocket connections accepted so far
  bool WaitForConnections(size_t n, Duration limit = kDevServiceWait) const;
  std::optional<WsConnection> Connection(size_t id) const;
  // Waits until connection `id` has ended; answers its record then, nothing on time-out.
  std::optional<WsConnection> WaitForEnd(size_t id, Duration limit = kDevServiceWait) const;

  std::vector<WsFrame> Frames() const;  // every message received, in order
  // Waits until `count` recorded messages match; answers the first `count` of them, or, on
  // time-out, the fewer that matched.
  std::vector<WsFrame> WaitForFrames(const std::function<bool(const WsFrame&)>& match,
                                     size_t count = 1, Duration limit = kDevServiceWait) const;
  // The same for messages of one kind (member `t`).
  std::vector<WsFrame> WaitForFrames(std::string_view kind, size_t count = 1,
                                     Duration limit = kDevServiceWait) const;

  base::Status Send(std::string text, size_t conn = 0);  // one text message
  base::Status SendBinary(std::string data, size_t conn = 0);
  base::Status SendRevoked(size_t conn = 0);  // {"t":"revoked"}
  // A text message of exactly `bytes` bytes that is a JSON object of kind "big" when it is at
  // least 20 bytes long (so only its size can make a client refuse it).
  base::Status SendOversized(size_t bytes, size_t conn = 0);
  // Sends a close frame with this code and waits for the closing handshake: until the client
  // answers with its close frame or ends the connection (at most write_timeout). WaitForEnd
  // then tells the code the client answered with.
  base::Status Close(uint16_t code, size_t conn = 0);
  // Ends the TCP connection at once, without a close frame.
  base::Status Drop(size_t conn = 0);

  // While on, nothing is answered automatically on any connection (no `ready`, `pong` or
  // refusal of a bad `hello`); messages are still read and recorded.
  void Stall(bool on);
  // While on, no connection reads (so a client's writes back up and then block). A read
  // already waiting when it is switched on still takes the next message.
  void StopReading(bool on);
  // `unpair` after an accepted `hello` is answered as the service does: the computer is revoked
  // (`revoked` is sent, and the token it said `hello` with is refused from then on). While off,
  // `unpair` is only recorded, as by a service that does not answer.
  void AnswerUnpair(bool on);
  // How many `unpair` messages arrived.
  size_t Unpairs() const;
  // The members of the `ready` messages sent from now on.
  void SetReady(std::string user_email, std::string latest_version, std::string boot_id);

  // --- Chat uploads ----------------------------------------------------------------------
  //
  // A `chat_put` after an accepted `hello` is answered with `chat_put_ack` {reqId, chatId, ok,
  // error, have}: a `from` beyond the items held is answered ok false, `gap`, with the count
  // held; otherwise the items are stored from index `from` on (an item that differs from one
  // already held at its index is recorded as a conflict and replaces it), and the answer is ok
  // true with the count held. A request without a chat id, or with a negative `from`, is
  // answered `bad`. Nothing is answered while Stall is on.

  // The next `chat_put` (each script takes one, in the order given) is treated as told.
  void ScriptChatPut(ChatPutScript script);
  // The chat as held, or nothing when no request named it.
  std::optional<DevChat> Chat(std::string_view id) const;
  // Waits until the chat holds at least n items; false on time-out.
  bool WaitForChatItems(std::string_view id, size_t n, Duration limit = kDevServiceWait) const;
  std::vector<ChatPutConflict> ChatPutConflicts() const;
  std::vector<ChatPutResend> ChatPutResends() const;
  // {"t":"chat_gone","chatId":id}
  base::Status SendChatGone(std::string_view chatId, size_t conn = 0);

  // --- Chat runs -------------------------------------------------------------------------
  //
  // A `run_token` after an accepted `hello` is answered with a grant (RunTokenScript), unless a
  // script says otherwise; nothing is answered while Stall is on. Every `run_token`, `run_end`
  // and `chat_del` is recorded. The tokens handed out never reach the log.

  // The next `run_token` (each script takes one, in the order given) is answered as told.
  void ScriptRunToken(RunTokenScript script);
  std::vector<DevRunToken> RunTokens() const;
  std::vector<DevRunEnd> RunEnds() const;
  // Waits until n `run_end` arrived; answers those that did.
  std::vector<DevRunEnd> WaitForRunEnds(size_t n, Duration limit = kDevServiceWait) const;
  std::vector<DevChatDel> ChatDels() const;
  // The `ready` of the next connections carries a fresh boot id, as after a restart of the
  // service; answers it.
  std::string NewBootID();

  // --- Computer control --------------------------------------------------------------------
  //
  // `desktop_state` and `desktop_result` are recorded like every message. Outside the process,
  // POST /dev/desktop_call with {"id","tool","args"} sends a call to the latest connection
  // whose `hello` was accepted (202, or 409 without one), and GET /dev/desktop answers
  // {"states":[...],"results":[...]}: the `state` member of every `desktop_state` and every
  // `desktop_result` received, in order. Both refuse a request whose Origin is another site.

  // Sends {"t":"desktop_call","id":id,"tool":tool,"args":args}; `args` is JSON text and is
  // left out when empty.
  base::Status SendDesktopCall(std::string_view id, std::string_view tool,
                               std::string_view args = {}, size_t conn = 0);
  // Waits for the `desktop_result` whose `id` is `id`; nothing on time-out.
  std::optional<WsFrame> WaitForDesktopResult(std::string_view id,
                                              Duration limit = kDevServiceWait) const;
  // The `state` member of every `desktop_state` received, as JSON text, in order.
  std::vector<std::string> DesktopStates() const;

  // `terminal_result` is recorded like every message. Outside the process, POST
  // /dev/terminal_call with {"id","args"} sends a call to the latest connection whose `hello`
  // was accepted (202, or 409 without one), and GET /dev/terminal answers {"results":[...]}:
  // every `terminal_result` received, in order. Both refuse a request from another site.

  // Sends {"t":"terminal_call","id":id,"args":args}; `args` is JSON text, left out when empty.
  base::Status SendTerminalCall(std::string_view id, std::string_view args = {}, size_t conn = 0);
  // Waits for the `terminal_result` whose `id` is `id`; nothing on time-out.
  std::optional<WsFrame> WaitForTerminalResult(std::string_view id,
                                               Duration limit = kDevServiceWait) const;

  // --- Chat panel, engine reports and app actions ------------------------------------------
  //
  // `panel_send_ack`, `engines_state` and `app_action_result` are recorded like every message.
  // Outside the process, POST /dev/prompt with {"text","engine","model","chatId","lang"} sends
  // a `panel_send` to the latest connection whose `hello` was accepted (engine `claude` when
  // absent; a new chat unless `chatId` is given) and answers 202 {"reqId","chatId"} (409
  // without a connection); GET /dev/chat/<id> answers {"chatId","ack","chat"}: the
  // `panel_send_ack` of the prompt sent for that chat and the chat as uploaded (each null until
  // there is one); GET /dev/engines answers the latest `engines_state` as received (404 before
  // the first). All three refuse a request whose Origin is another site.

  base::Status SendPanelSend(const PanelSend& send, size_t conn = 0);
  // {"t":"panel_stop","chatId":chatId}
  base::Status SendPanelStop(std::string_view chatId, size_t conn = 0);
  // {"t":"app_action","id":id,"action":action,"engine":engine}; empty members are left out.
  base::Status SendAppAction(std::string_view id, std::string_view action, std::string_view engine,
                             size_t conn = 0);
  // Waits for the `panel_send_ack` whose `reqId` is `reqId`; nothing on time-out.
  std::optional<WsFrame> WaitForPanelAck(std::string_view reqId,
                                         Duration limit = kDevServiceWait) const;
  // Waits for the `app_action_result` whose `id` is `id`; nothing on time-out.
  std::optional<WsFrame> WaitForAppActionResult(std::string_view id,
                                                Duration limit = kDevServiceWait) const;
  // Every `engines_state` received, as JSON text, in order.
  std::vector<std::string> EnginesStates() const;

  // --- Window relays: devices, quick automation, spaces, notices ---------------------------
  //
  // After an accepted `hello`: `devices_watch` is answered with `devices` (SetDevices),
  // `quick_watch` with `quick_ready` (unless quick_ready is off), `quick` with the answers to
  // the page's message inside it (README.md tells each), `space_watch` with `on` true with
  // `space_state`. `quick_unwatch`, `space_watch` off, the other `space_` kinds and
  // `notify_stat` are recorded. Nothing is answered while Stall is on. The end of a quick run
  // that ends later (quick_delay, quick_hold, ScriptQuick) goes to every connection that
  // watches quick then; one that ends at once is part of the answer to its `chat_send`.

  // The lists `devices` answers from now on. Until the first call: one browser, "Chrome",
  // online, and this computer (`self`), named by the `name` of the connection's `hello`, else
  // "This computer".
  void SetDevices(std::vector<DevDevice> browsers, std::vector<DevDevice> computers);
  // Sends `devices` with the lists as they are now.
  base::Status SendDevices(size_t conn = 0);
  // The next `chat_send` (each script takes one, in the order given) ends as told.
  void ScriptQuick(QuickRunScript script);
  // Ends the chat's run that is still going now: `done` (or `error` with `code`), then its
  // `chat_state`, to every connection that watches quick. Fails when no run of the chat is
  // going.
  base::Status FinishQuick(std::string_view chatId, bool error = false,
                           std::string_view code = "internal");
  // Waits until `count` `quick` messages whose inner message is of kind `kind` arrived;
  // answers them (fewer on time-out).
  std::vector<WsFrame> WaitForQuick(std::string_view kind, size_t count = 1,
                                    Duration limit = kDevServiceWait) const;
  // {"t":"quick_settings","rev":rev,"settings":{"notify":{"done":done}}}; without `done`, no
  // `settings` member. The settings held are not changed.
  base::Status SendQuickSettings(int64_t rev, std::optional<bool> done, size_t conn = 0);
  // A device joined with the open invite of this code (as POST /dev/invite_use); false when no
  // open invite has it.
  bool UseInvite(std::string_view code);
  // The `previews` of the `space_state` answers from now on.
  void SetSpacePreviews(bool on);
  // The `on` of every `space_watch` received, in order.
  std::vector<bool> SpaceWatches() const;
  std::vector<DevNotifyStat> NotifyStats() const;
  // Waits until n `notify_stat` arrived; answers those that did.
  std::vector<DevNotifyStat> WaitForNotifyStats(size_t n, Duration limit = kDevServiceWait) const;
  // How many messages of this kind arrived.
  size_t CountFrames(std::string_view kind) const;

  // --- HTTP --------------------------------------------------------------------------------

  std::vector<HttpRequest> Requests() const;  // every request, in order
  // Waits until `count` requests for this path arrived; answers the first `count` of them, or,
  // on time-out, the fewer that did.
  std::vector<HttpRequest> WaitForRequests(std::string_view path, size_t count = 1,
                                           Duration limit = kDevServiceWait) const;
  // The next `times` requests for `path` (0: every one until ClearScripts) get `answer`
  // instead of the service's own. Answers queue up per path, in the order given.
  void Script(std::string path, HttpAnswer answer, size_t times = 1);
  void ClearScripts();

  // --- Releases ----------------------------------------------------------------------------

  // GET `path` (under /downloads/) answers `body` with 200 from now on, replacing what was
  // published there before; a script for the path still comes first. See release.h for signed
  // manifests.
  void Publish(std::string path, std::string body);

  // --- Pairing -----------------------------------------------------------------------------

  std::vector<DevPairing> Pairings() const;  // in order of their start
  // Waits until at least n pairings have started; answers the n-th.
  std::optional<DevPairing> WaitForPairing(size_t n = 1, Duration limit = kDevServiceWait) const;
  // Confirms the pairing with this code (empty: the latest), as the page's button does. Fails
  // for an unknown code and an expired pairing; confirming twice is no error.
  base::Status ConfirmPairing(std::string_view code = {});
  // Lets the pairing expire now (empty: the latest); later polls answer "expired".
  base::Status ExpirePairing(std::string_view code = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A throw-away self-signed certificate for TLS tests, made at run time (never stored).
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, unencrypted
};

// A P-256 certificate for `host`, valid from an hour ago for a day: subject alternative name
// an IP address when `host` is one, else a DNS name; marked as its own authority, so a client
// that adds it to its trust store accepts it, and a client that does not refuses it.
base::Result<TestCertificate> MakeTestCertificate(std::string_view host = "127.0.0.1");

}  // namespace pelmora::testkit
