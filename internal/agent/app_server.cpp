#include "internal/agent/app_server.h"

#include <utility>

#include "internal/base/memory.h"
#include "internal/consts/consts.h"

namespace pelmora::agent {

namespace {

struct rpcRequest {
  int64_t ID = 0;
  std::string JSONRPC = "2.0";
  std::string Method;
  base::json::Raw Params;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &rpcRequest::ID), base::json::F("jsonrpc", &rpcRequest::JSONRPC),
      base::json::F("method", &rpcRequest::Method), base::json::F("params", &rpcRequest::Params));
};

struct rpcNote {
  std::string JSONRPC = "2.0";
  std::string Method;
  base::json::Raw Params;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("jsonrpc", &rpcNote::JSONRPC), base::json::F("method", &rpcNote::Method),
      base::json::F("params", &rpcNote::Params, base::json::kOmitEmpty));
};

struct clientInfo {
  std::string Name;
  std::string Version;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("name", &clientInfo::Name), base::json::F("version", &clientInfo::Version));
};

struct initializeParams {
  clientInfo ClientInfo;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("clientInfo", &initializeParams::ClientInfo));
};

// The answer to "initialize", which nothing reads; it must still be an object.
struct initializeResult {
  static constexpr auto kJsonFields = std::make_tuple();
};

}  // namespace

appServer::appServer(std::shared_ptr<Proc> proc, std::shared_ptr<InputPipe> in)
    : proc_(std::move(proc)), in_(std::move(in)) {}

appServer::~appServer() { close(); }

base::Status appServer::write(std::string_view msg) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->dead) return base::Fail(ErrAppServerEnded);
  }
  std::string line;
  line.reserve(msg.size() + 1);
  line.append(msg);
  line.push_back('\n');
  // The pipe is closed only when the server's input is gone: its copier ended with the server,
  // or close ended it.
  if (!in_->Write(line)) return base::Fail(ErrAppServerEnded);
  return {};
}

base::Result<base::json::Raw> appServer::request(const base::Context& ctx, std::string_view method,
                                                 const base::json::Raw& params) {
  auto reply = std::make_shared<base::Queue<rpcMsg>>(1);
  int64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    id = s_->next++;
    s_->wait[id] = reply;
  }
  auto forget = [&] {
    std::lock_guard lk(s_->mu);
    s_->wait.erase(id);
  };
  rpcRequest msg{.ID = id,
                 .Method = std::string(method),
                 .Params = params.empty() ? base::json::Raw{"{}"} : params};
  if (auto wrote = write(base::json::Encode(msg)); !wrote) {
    forget();
    return base::Fail(wrote.error());
  }
  std::optional<rpcMsg> got = reply->Pop(ctx);
  if (!got) {
    forget();  // a late reply finds nobody waiting and is dropped
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(ErrAppServerEnded);
  }
  if (got->Error) return base::Fail(std::string(method) + ": " + got->Error->Message);
  return std::move(got->Result);
}

base::Status appServer::call(const base::Context& ctx, std::string_view method,
                             const base::json::Raw& params) {
  auto got = request(ctx, method, params);
  if (!got) return base::Fail(got.error());
  return {};
}

base::Status appServer::notify(std::string_view method, const base::json::Raw& params) {
  return write(base::json::Encode(rpcNote{.Method = std::string(method), .Params = params}));
}

void appServer::deliver(state& s, std::string_view line) {
  auto msg = base::json::Decode<rpcMsg>(line);
  if (!msg) return;
  // Requests of the server go unanswered and its notifications are dropped: this client asks
  // for nothing they would tell.
  if (!msg->ID || !msg->Method.empty()) return;
  std::lock_guard lk(s.mu);
  auto it = s.wait.find(*msg->ID);
  if (it == s.wait.end()) return;
  // The queue holds one reply and nobody else pushes: this never waits.
  (void)it->second->TryPush(*std::move(msg));
  s.wait.erase(it);
}

void appServer::read(const std::shared_ptr<state>& s, const std::shared_ptr<Proc>& proc,
                     const std::shared_ptr<InputPipe>& in) {
  auto [reading, stop] = base::WithCancel(base::Context::Background());
  std::string pending;  // the start of a line whose line feed has not come yet
  bool tooLong = false;
  auto lineOf = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  base::Status end = proc->Stdout().Read(reading, Stream::kNoLimit, [&](std::string_view chunk) {
    if (tooLong) return;
    size_t scanned = pending.size();
    pending.append(chunk);
    size_t begin = 0;
    for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos;) {
      if (nl + 1 - begin > kAppServerLineMax) {
        tooLong = true;
        break;
      }
      deliver(*s, lineOf(std::string_view(pending).substr(begin, nl - begin)));
      begin = scanned = nl + 1;
    }
    pending.erase(0, begin);
    // A line of many MiB does not keep its room for the rest of the conversation.
    if (pending.capacity() >= base::kLargeBuffer && pending.size() < (64 << 10)) {
      pending.shrink_to_fit();
      base::ReleaseFreedMemory();
    }
    // Not even the line feed would fit any more.
    if (pending.size() >= kAppServerLineMax) tooLong = true;
    if (tooLong) stop();
  });
  // A last line without a line feed counts once the output has ended.
  if (end && !tooLong && !pending.empty()) deliver(*s, lineOf(pending));
  stop();
  in->CloseRead();
  std::lock_guard lk(s->mu);
  s->dead = true;
  for (auto& [id, reply] : s->wait) reply->Close();
  s->wait.clear();
}

void appServer::close() {
  std::call_once(closed_, [this] {
    in_->Close();
    (void)proc_->Kill();
    (void)proc_->Wait();
    tasks_.Wait();
  });
}

base::Result<std::unique_ptr<appServer>> startAppServer(const base::Context& ctx,
                                                        const Starter& start,
                                                        const std::string& codex,
                                                        const std::vector<std::string>& env,
                                                        const std::string& dir) {
  auto in = std::make_shared<InputPipe>();
  Cmd cmd{.Path = codex,
          .Args = {"app-server"},
          .Env = env,
          .Dir = dir,
          .Input = in,
          .KillGroupOnExit = true};
  auto started = start ? start(cmd) : Spawn(cmd);
  if (!started) {
    in->Close();
    return base::Fail(started.error());
  }
  std::unique_ptr<appServer> srv(new appServer(*std::move(started), in));
  bool reading =
      srv->tasks_.Go([s = srv->s_, proc = srv->proc_, in] { appServer::read(s, proc, in); });
  if (!reading) {
    srv->close();
    return base::Fail("codex app-server: no reading task");
  }

  initializeParams params{
      .ClientInfo = {.Name = "pelmora-app", .Version = std::string(consts::kVersion)}};
  initializeResult ignored;
  if (auto st = srv->call(ctx, "initialize", base::json::Raw{base::json::Encode(params)}, ignored);
      !st) {
    srv->close();
    return base::Fail(st.error());
  }
  if (auto st = srv->notify("initialized"); !st) {
    srv->close();
    return base::Fail(st.error());
  }
  return srv;
}

}  // namespace pelmora::agent
