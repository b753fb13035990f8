#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agent/process.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/queue.h"
#include "internal/base/task_group.h"

// A client of `codex app-server`: Codex as a server that speaks JSON-RPC 2.0, one message a line,
// on its standard input and output. It lives as long as one question: start, ask, close.
namespace pelmora::agent {

// The server's output has ended (or sent a line beyond the limit): every waiting and later call
// fails with it.
inline constexpr base::ErrorKind ErrAppServerEnded{"codex app-server 가 끝남"};

// The longest line read from the server, its line feed included.
inline constexpr size_t kAppServerLineMax = 8 << 20;

// The error member of a reply.
struct rpcError {
  std::string Message;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("message", &rpcError::Message));
};

// One message read from the server.
struct rpcMsg {
  std::optional<int64_t> ID;
  std::string Method;
  base::json::Raw Params;  // held undecoded
  base::json::Raw Result;  // held undecoded; empty when absent
  std::optional<rpcError> Error;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &rpcMsg::ID), base::json::F("method", &rpcMsg::Method),
      base::json::F("params", &rpcMsg::Params), base::json::F("result", &rpcMsg::Result),
      base::json::F("error", &rpcMsg::Error));
};

// A running app server.
//
// THREAD SAFETY: call and notify may be called from any number of tasks at once; each message
// goes out whole. close may be called while calls wait (they then end with ErrAppServerEnded
// once the killed server's output has ended) and more than once. Dropping the client closes it.
class appServer {
 public:
  ~appServer();
  appServer(const appServer&) = delete;
  appServer& operator=(const appServer&) = delete;

  // Sends a request (params: JSON text; empty: {}) and waits for its reply, the end of ctx or
  // the end of the server. An error reply gives "<method>: <message>".
  base::Status call(const base::Context& ctx, std::string_view method,
                    const base::json::Raw& params = {});
  // call, then the reply's result decoded into `result` (left untouched when the reply has no
  // result, or null).
  template <class T>
  base::Status call(const base::Context& ctx, std::string_view method,
                    const base::json::Raw& params, T& result) {
    auto got = request(ctx, method, params);
    if (!got) return base::Fail(got.error());
    if (got->empty()) return {};
    return base::json::DecodeInto(got->text, result);
  }
  // Sends a notification; params only when not empty. Answers the write's error.
  base::Status notify(std::string_view method, const base::json::Raw& params = {});
  // Writes one encoded message and a line feed as one piece. Fails with ErrAppServerEnded once
  // the server's input is gone (its output ended, or close).
  base::Status write(std::string_view msg);
  // Ends the server's input, kills its process group and waits for it and the reading task.
  void close();

 private:
  friend base::Result<std::unique_ptr<appServer>> startAppServer(
      const base::Context& ctx, const Starter& start, const std::string& codex,
      const std::vector<std::string>& env, const std::string& dir);

  // What the reading task shares with the callers.
  struct state {
    std::mutex mu;
    int64_t next = 1;                                              // guarded by mu
    std::map<int64_t, std::shared_ptr<base::Queue<rpcMsg>>> wait;  // guarded by mu
    bool dead = false;                                             // guarded by mu
  };

  appServer(std::shared_ptr<Proc> proc, std::shared_ptr<InputPipe> in);
  // The reply's result (empty when it has none).
  base::Result<base::json::Raw> request(const base::Context& ctx, std::string_view method,
                                        const base::json::Raw& params);
  // The reading task: hands replies to their callers until the output ends.
  static void read(const std::shared_ptr<state>& s, const std::shared_ptr<Proc>& proc,
                   const std::shared_ptr<InputPipe>& in);
  static void deliver(state& s, std::string_view line);

  const std::shared_ptr<Proc> proc_;
  const std::shared_ptr<InputPipe> in_;  // the server's input: we write, its copier reads
  const std::shared_ptr<state> s_ = std::make_shared<state>();
  std::once_flag closed_;
  base::TaskGroup tasks_;  // the reading task
};

// Starts `codex app-server` with the starter (empty: Spawn), the environment and the working
// folder, and performs the opening exchange under ctx: the request "initialize" with the client's
// name and build version, then the notification "initialized". On any failure the server is
// closed and the error answered.
base::Result<std::unique_ptr<appServer>> startAppServer(const base::Context& ctx,
                                                        const Starter& start,
                                                        const std::string& codex,
                                                        const std::vector<std::string>& env,
                                                        const std::string& dir);

}  // namespace pelmora::agent
