#include "internal/link/client.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/memory.h"
#include "internal/base/task_group.h"
#include "internal/base/text.h"
#include "internal/link/conn.h"
#include "internal/link/frames.h"

namespace pelmora::link {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kMinBackoff = 1s;
constexpr base::Duration kMaxBackoff = 60s;
constexpr base::Duration kPingEvery = 25s;
constexpr base::Duration kConnectTimeout = 20s;
constexpr base::Duration kReadTimeout = 75s;
constexpr base::Duration kWriteTimeout = 15s;
constexpr base::Duration kDesktopResultTimeout = 45s;

constexpr uint16_t kCloseRevoked = 4403;
constexpr uint16_t kCloseReplaced = 4409;

base::Duration orDefault(base::Duration d, base::Duration def) { return d == 0s ? def : d; }

// The error text for the log: its first 200 bytes on one line.
std::string cleanError(std::string_view text) {
  std::string out(base::text::CutBytes(text, 200));
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

Client::Client() = default;
Client::~Client() = default;

base::Error Client::Run(const base::Context& ctx) {
  const base::Duration min = orDefault(MinBackoff, kMinBackoff);
  const base::Duration max = orDefault(MaxBackoff, kMaxBackoff);
  uint64_t failures = 0;
  for (;;) {
    SessionEnd end = session(ctx);
    if (end.err.Is(ErrRevoked) || end.err.Is(ErrReplaced)) return end.err;
    if (auto err = ctx.Err()) return *err;
    log("연결 끊김: " + cleanError(end.err.Text()));
    uint64_t step = end.ready ? 0 : failures;
    failures = end.ready ? 1 : failures + 1;
    base::Duration d = Random ? Backoff(step, min, max, Random) : Backoff(step, min, max);
    bool waited = Wait ? Wait(ctx, d) : base::Sleep(ctx, d);
    if (!waited || ctx.Done()) return ctx.Err().value_or(base::Error(base::kCanceled));
  }
}

Client::SessionEnd Client::session(const base::Context& ctx) {
  auto dialed = Conn::Dial(
      ctx, URL,
      {.timeout = orDefault(ConnectTimeout, kConnectTimeout), .messageLimit = kMessageLimit});
  if (!dialed) return {false, dialed.error()};
  std::shared_ptr<Conn> conn = std::move(*dialed);
  // Once `hello` is written, the end of the run does not close the connection by itself: the
  // read gives up on the context instead, and the session closes the connection on its way
  // out, after OnDown. The pinger's writes are bounded by their own time-out and by that close.

  // `hello` goes first: the connection is published to other senders only once it is written.
  if (base::Status st =
          conn->Write(HelloFrame(Token, Version, OS, Name, Machine), ctx, writeTimeout());
      !st) {
    conn->Close();
    return {false, st.error()};
  }
  {
    std::lock_guard lk(mu_);
    conn_ = conn;
  }

  auto [pingCtx, stopPing] = base::WithCancel(ctx);
  base::TaskGroup pinger;
  pinger.Go([this, conn, pingCtx = pingCtx] {
    const base::Duration every = orDefault(PingEvery, kPingEvery);
    const std::string ping = KindFrame("ping");
    base::TimePoint next = base::SteadyClock::now() + every;
    while (!pingCtx.WaitUntil(next)) {
      // Not under the run's context: a write given up on it would close the connection
      // before OnDown.
      if (!conn->Write(ping, base::Context::Background(), writeTimeout())) {
        // The pending read fails and so ends the session.
        conn->Close();
        return;
      }
      // Like a ticker: ticks missed while a write waited are dropped, not caught up.
      base::TimePoint now = base::SteadyClock::now();
      next += every;
      if (next <= now) next = now + every;
    }
  });

  const base::Duration readTimeout = orDefault(ReadTimeout, kReadTimeout);
  bool ready = false;
  base::Error err(base::kCanceled);
  for (;;) {
    base::Result<Message> m = conn->Read(ctx, readTimeout);
    if (!m) {
      switch (conn->CloseCode()) {
        case kCloseRevoked:
          err = base::Error(ErrRevoked);
          break;
        case kCloseReplaced:
          err = base::Error(ErrReplaced);
          break;
        default:
          err = m.error();
      }
      break;
    }
    const size_t size = m->data.size();
    std::optional<ServerMsg> msg = DecodeServerMsg(std::move(m->data));
    if (!msg || msg->T == "pong") continue;
    if (msg->T == "revoked") {
      err = base::Error(ErrRevoked);
      break;
    }
    if (msg->T == "ready") ready = true;
    if (OnMessage) OnMessage(std::move(*msg));
    // The allocator gives the pages of a large message back, so one big tool call does not
    // leave the idle app holding tens of MiB.
    if (size >= base::kLargeMessage) base::ReleaseFreedMemory();
  }

  stopPing();
  {
    std::lock_guard lk(mu_);
    conn_.reset();
  }
  if (ready && OnDown) OnDown();
  conn->Close();
  pinger.Wait();
  return {ready, std::move(err)};
}

base::Duration Client::writeTimeout() const { return orDefault(WriteTimeout, kWriteTimeout); }

base::Status Client::writeRawWithin(const base::Context& ctx, std::string_view bytes,
                                    base::Duration timeout) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (!conn) return base::Fail(ErrNotConnected);
  return conn->Write(bytes, ctx, timeout);
}

base::Status Client::sendResult(std::string_view kind, std::string_view id,
                                std::string_view payload, base::Duration timeout) {
  auto frame = MergeFrame(kind, id, payload);
  if (!frame) return std::unexpected(frame.error());
  return writeRawWithin(base::Context::Background(), *frame, timeout);
}

base::Status Client::SendUnpair() { return write(KindFrame("unpair")); }
base::Status Client::SendDevicesWatch() { return write(KindFrame("devices_watch")); }
base::Status Client::SendQuickWatch() { return write(KindFrame("quick_watch")); }
base::Status Client::SendQuickUnwatch() { return write(KindFrame("quick_unwatch")); }

base::Status Client::SendDesktopState(std::string_view state) {
  return write(DesktopStateFrame(state));
}

base::Status Client::SendDesktopResult(std::string_view id, std::string_view result) {
  return sendResult("desktop_result", id, result,
                    orDefault(DesktopResultTimeout, kDesktopResultTimeout));
}

base::Status Client::SendTerminalResult(std::string_view id, std::string_view result) {
  return sendResult("terminal_result", id, result, writeTimeout());
}

base::Status Client::SendAppActionResult(std::string_view id, std::string_view answer) {
  return sendResult("app_action_result", id, answer, writeTimeout());
}

base::Status Client::SendPanelAck(std::string_view reqId, bool ok, std::string_view error) {
  return write(PanelAckFrame(reqId, ok, error));
}

base::Status Client::SendNotifyStat(std::string_view what, std::string_view kind,
                                    std::string_view engine) {
  return write(NotifyStatFrame(what, kind, engine));
}

base::Status Client::SendEngines(const std::map<std::string, std::string>& engines,
                                 const std::map<std::string, std::vector<EngineModel>>& models) {
  return write(EnginesFrame(engines, models));
}

base::Status Client::SendRunToken(std::string_view runId, const std::vector<std::string>& active,
                                  std::string_view chatId, const std::vector<RunFile>& files,
                                  const std::optional<RunTarget>& target, std::string_view engine) {
  return write(RunTokenFrame(runId, active, chatId, files, target, engine));
}

base::Status Client::SendRunEnd(std::string_view runId, const std::optional<RunUsage>& usage) {
  return write(RunEndFrame(runId, usage));
}

base::Status Client::SendChatPut(std::string_view upload) {
  auto frame = MergeFrame("chat_put", std::nullopt, upload);
  if (!frame) return std::unexpected(frame.error());
  return write(*frame);
}

base::Status Client::SendChatDel(std::string_view chatId) { return write(ChatDelFrame(chatId)); }

base::Status Client::SendQuick(std::string_view msg) {
  auto frame = QuickFrame(msg);
  if (!frame) return std::unexpected(frame.error());
  return write(*frame);
}

base::Status Client::SendSpace(std::string_view msg) {
  if (base::Status st = CheckSpace(msg); !st) return st;
  // The caller's bytes as they stand; only bytes that are not UTF-8, which would make the
  // service drop the connection, are replaced.
  if (!base::text::IsValidUTF8(msg)) return write(base::text::ReplaceInvalid(msg));
  return write(msg);
}

}  // namespace pelmora::link
