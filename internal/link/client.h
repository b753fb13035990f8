#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/link/backoff.h"
#include "internal/link/errors.h"
#include "internal/link/link.h"
#include "internal/link/records.h"
#include "internal/link/server_msg.h"

namespace pelmora::link {

class Conn;

// The one WebSocket link between this computer and the service.
//
// Run connects, introduces the computer with `hello`, pings every PingEvery, hands every
// message of the service to OnMessage, and reconnects after a jittered, doubling back-off
// until the service revokes the computer, another copy takes the link over, or the context
// ends. Every message the application sends goes through the Send operations below.
//
// Settings and hooks are set before Run starts and not changed afterwards; a duration of 0
// selects its default.
//
// THREAD SAFETY: Run is called once, on a task of its own; OnMessage, OnDown and Log are called
// on that task, without any lock held, and the next message is read only when OnMessage has
// returned. The Send operations may be called from any task at any time, OnMessage and OnDown
// included: each writes one whole message within its own time-out, or answers ErrNotConnected
// at once while there is no connection. Nothing is queued or retried.
class Client final : public Link {
 public:
  std::string URL;      // ws:// or wss:// address of the link
  std::string Token;    // the access token, sent only inside `hello`
  std::string Version;  // this build's version
  std::string OS;       // "darwin"
  std::string Name;     // the device name; may be empty
  std::string Machine;  // the machine id; may be empty

  std::function<void(ServerMsg)> OnMessage;   // every message passed on
  std::function<void()> OnDown;               // once when a session that got `ready` ends
  std::function<void(std::string_view)> Log;  // the app log

  base::Duration MinBackoff{};  // first reconnect delay before jitter: 1 s
  base::Duration MaxBackoff{};  // cap of the reconnect delay before jitter: 60 s
  base::Duration PingEvery{};   // 25 s

  base::Duration ConnectTimeout{};        // 20 s
  base::Duration ReadTimeout{};           // 75 s: the longest silence of the service
  base::Duration WriteTimeout{};          // 15 s per message
  base::Duration DesktopResultTimeout{};  // 45 s for `desktop_result`

  // Jitter of the back-off; empty: a generator seeded from the system.
  RandomSource Random;
  // Waits out a reconnect delay unless ctx ends first (true when the whole time passed);
  // empty: base::Sleep.
  std::function<bool(const base::Context&, base::Duration)> Wait;

  Client();
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs sessions one after another. Answers ErrRevoked, ErrReplaced, or the context's error
  // once it has ended; never anything else.
  base::Error Run(const base::Context& ctx);

  // --- sends --------------------------------------------------------------------------------
  // Each answers nothing when the whole message was written.

  base::Status SendUnpair();
  base::Status SendDevicesWatch();
  base::Status SendQuickWatch();
  base::Status SendQuickUnwatch();
  // `state` is the computer-control state as JSON text.
  base::Status SendDesktopState(std::string_view state);
  // `result`, `answer`: the JSON object of the tool call's result, the terminal call's result
  // or the app action's answer; its members follow `t` and `id`. Anything but an object is
  // refused with "<kind> 는 JSON 객체여야 합니다" and nothing is sent.
  base::Status SendDesktopResult(std::string_view id, std::string_view result);
  base::Status SendTerminalResult(std::string_view id, std::string_view result);
  base::Status SendAppActionResult(std::string_view id, std::string_view answer);
  base::Status SendPanelAck(std::string_view reqId, bool ok, std::string_view error);
  base::Status SendNotifyStat(std::string_view what, std::string_view kind,
                              std::string_view engine);
  base::Status SendEngines(const std::map<std::string, std::string>& engines,
                           const std::map<std::string, std::vector<EngineModel>>& models);
  base::Status SendRunToken(std::string_view runId, const std::vector<std::string>& active,
                            std::string_view chatId, const std::vector<RunFile>& files,
                            const std::optional<RunTarget>& target,
                            std::string_view engine) override;
  base::Status SendRunEnd(std::string_view runId, const std::optional<RunUsage>& usage) override;
  base::Status SendChatPut(std::string_view upload) override;
  base::Status SendChatDel(std::string_view chatId) override;
  // One object of the quick channel as JSON text, sent inside `msg`.
  base::Status SendQuick(std::string_view msg);
  // One space message as JSON text, sent as it stands.
  base::Status SendSpace(std::string_view msg);

 private:
  struct SessionEnd {
    bool ready = false;
    base::Error err;
  };
  SessionEnd session(const base::Context& ctx);
  // Writes one text message through the current connection within `timeout`.
  base::Status writeRawWithin(const base::Context& ctx, std::string_view bytes,
                              base::Duration timeout);
  base::Status write(std::string_view frame) {
    return writeRawWithin(base::Context::Background(), frame, writeTimeout());
  }
  base::Status sendResult(std::string_view kind, std::string_view id, std::string_view payload,
                          base::Duration timeout);
  base::Duration writeTimeout() const;
  void log(std::string_view line) const {
    if (Log) Log(line);
  }

  std::mutex mu_;
  std::shared_ptr<Conn> conn_;  // guarded by mu_: the connection other tasks may write to
};

}  // namespace pelmora::link
