#include "internal/desktop/engine.h"

#include <signal.h>

#include <charconv>
#include <condition_variable>

#include "internal/base/latch.h"
#include "internal/base/text.h"
#include "internal/base/timer.h"
#include "internal/desktop/cli.h"
#include "internal/proc/proc.h"

namespace pelmora::base::json {

// An engine line is read by hand rather than as a record, so that one parse gives both the
// exact text of `id` and `result` and the tool result inside `result`.
template <>
struct Codec<desktop::rpcLine> {
  static constexpr bool kNeedsSourceText = true;

  static void Write(Writer& w, const desktop::rpcLine& v) {
    w.BeginObject();
    if (!v.id.empty()) {
      w.Key("id");
      w.Raw(v.id);
    }
    if (!v.method.empty()) {
      w.Key("method");
      w.String(v.method);
    }
    if (!v.result.empty()) {
      w.Key("result");
      w.Raw(v.result);
    }
    if (v.error) {
      w.Key("error");
      json::Write(w, *v.error);
    }
    w.EndObject();
  }

  static Status Read(const Value& v, desktop::rpcLine& out) {
    if (!v.IsObject()) return base::Fail(kTypeError, "json: expected an object");
    struct ctx {
      desktop::rpcLine* out;
      Status st;
    } c{&out, {}};
    // Member names match without regard to ASCII case; of duplicates the last wins.
    v.VisitMembers(&c, true, [](void* p, std::string_view key, const Value& mv) {
      auto& c = *static_cast<ctx*>(p);
      desktop::rpcLine& out = *c.out;
      if (text::EqualFoldASCII(key, "id")) {
        out.id = mv.Text();
      } else if (text::EqualFoldASCII(key, "method")) {
        if (mv.IsNull()) return;
        auto m = mv.String();
        if (!m) {
          c.st = base::Fail(kTypeError, "json: method: expected a string");
          return;
        }
        out.method = *m;
      } else if (text::EqualFoldASCII(key, "result")) {
        out.result = mv.Text();
        out.tool.reset();
        desktop::toolResult t;
        if (DecodeValue(mv, t)) out.tool = std::move(t);
      } else if (text::EqualFoldASCII(key, "error")) {
        if (mv.IsNull()) return;
        desktop::rpcError e;
        if (auto st = DecodeValue(mv, e); !st) {
          c.st = std::move(st);
          return;
        }
        out.error = std::move(e);
      }
    });
    return std::move(c.st);
  }
};

}  // namespace pelmora::base::json

namespace pelmora::desktop {

namespace {

namespace json = base::json;

constexpr std::string_view kInitializeParams =
    R"({"capabilities":{},"clientInfo":{"name":"pelmora-app","version":"1"},)"
    R"("protocolVersion":"2025-06-18"})";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// An engine's error texts reach the remote model; they are kept short.
constexpr size_t kMaxEngineMessage = 200;

// A response id: a decimal 64-bit integer, nothing else (a string of digits is no match).
bool parseID(std::string_view raw, int64_t& id) {
  raw = base::text::TrimSpace(raw);
  if (raw.empty()) return false;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  return ec == std::errc() && end == raw.data() + raw.size();
}

std::string requestLine(int64_t id, std::string_view method, std::string_view params) {
  std::string out;
  out.reserve(params.size() + 64);
  json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.Int(id);
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  if (!params.empty()) {
    w.Key("params");
    w.Raw(params);
  }
  w.EndObject();
  return out;
}

// The answer to a request of the engine's own: `ping` is answered, every other method is
// unknown. The id goes back exactly as it came, whatever its type.
std::string answerLine(std::string_view id, std::string_view method) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (method != "ping") {
    w.Key("error");
    json::Write(w, rpcError{-32601, "method not found"});
  }
  w.Key("id");
  w.Raw(id);
  w.Key("jsonrpc");
  w.String("2.0");
  if (method == "ping") {
    w.Key("result");
    w.Raw("{}");
  }
  w.EndObject();
  return out;
}

// `err` followed by ": " and the engine's last standard-error line, keeping its kind.
base::Error withLine(const base::Error& err, const std::string& line) {
  if (line.empty()) return err;
  std::string text = err.Text() + ": " + line;
  if (err.Kind() != nullptr) return base::Error::Wrapping(*err.Kind(), std::move(text), err);
  return base::Error(std::move(text));
}

}  // namespace

// --- lines --------------------------------------------------------------------------------------

std::optional<rpcLine> decodeLine(std::string_view line) {
  auto msg = json::Decode<rpcLine>(line);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

// --- tailBuf -----------------------------------------------------------------------------------

void tailBuf::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  if (p.size() >= kKeep) {
    buf_.assign(p.substr(p.size() - kKeep));
    return;
  }
  buf_.append(p);
  if (buf_.size() > kKeep) buf_.erase(0, buf_.size() - kKeep);
}

std::string tailBuf::last() const {
  std::string kept;
  {
    std::lock_guard lk(mu_);
    kept = buf_;
  }
  std::string_view s = base::text::TrimSpace(kept);
  if (size_t nl = s.rfind('\n'); nl != std::string_view::npos) s = s.substr(nl + 1);
  s = base::text::TrimSpace(s);
  return std::string(base::text::CutBytes(s, kMaxEngineMessage));
}

// --- the process and its readers -----------------------------------------------------------------

// What an engine shares with its reader tasks, which may outlive the engine record.
struct engine::core {
  std::unique_ptr<proc::Child> cmd;
  size_t maxLine = kMaxEngineLine;

  // Serialises writes to the input, so each message goes out whole. Closing the input and
  // killing never take it: the process layer wakes a writer that is blocked on a full pipe.
  std::mutex wmu;

  struct slot {
    bool has = false;
    desktop::reply reply;
  };
  std::mutex mu;
  std::condition_variable cv;                        // a reply arrived, or the engine ended
  int64_t next = 0;                                  // guarded by mu
  std::map<int64_t, std::shared_ptr<slot>> waiting;  // guarded by mu
  bool ended = false;                                // guarded by mu; set just after `dead` closed

  base::Latch dead;     // the reader has ended: the process was killed and reaped
  base::Latch errDone;  // standard error has been read to its end
  tailBuf tail;

  base::Status send(std::string_view message) {
    std::lock_guard lk(wmu);
    if (auto st = cmd->WriteInput(message); !st) return st;
    return cmd->WriteInput("\n");
  }

  void forget(int64_t id) {
    std::lock_guard lk(mu);
    waiting.erase(id);
  }

  void readErr() {
    cmd->ReadStderr(base::Context::Background(), [this](std::string_view p) { tail.Write(p); });
    errDone.Close();
  }

  void read() {
    cmd->ReadLines(base::Context::Background(), maxLine,
                   [this](std::string_view line) { handle(line); });
    end();
  }

  // Kills and reaps the process and tells every waiter.
  void end() {
    cmd->Signal(SIGKILL);
    cmd->Wait();
    // What the engine wrote to standard error before it ended is kept before anyone learns
    // of the end (the reader drains it within the process layer's bound).
    errDone.Wait();
    // `dead` first: whoever learns of the end from a request finds the engine dead.
    dead.Close();
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_all();
  }

  void handle(std::string_view line) {
    auto msg = decodeLine(line);
    if (!msg) return;
    if (!msg->method.empty()) {
      // A request of the engine's own is answered; a notification (no id, or null) is not.
      if (msg->id.empty() || msg->id == "null") return;
      (void)send(answerLine(msg->id, msg->method));
      return;
    }
    int64_t id = 0;
    if (!parseID(msg->id, id)) return;
    std::shared_ptr<slot> s;
    {
      std::lock_guard lk(mu);
      auto it = waiting.find(id);
      if (it == waiting.end()) return;  // given up on, or never asked
      s = std::move(it->second);
      waiting.erase(it);
      s->reply = {std::move(msg->result), std::move(msg->error), std::move(msg->tool)};
      s->has = true;
    }
    cv.notify_all();
  }
};

// --- engine --------------------------------------------------------------------------------------

engine::~engine() {
  if (core_ && !core_->dead.Closed()) kill();
}

std::shared_ptr<engine> engine::ForTesting() { return std::shared_ptr<engine>(new engine()); }

struct engine::fake {
  fakeTool handler;
  mutable std::mutex mu;
  std::string ending;  // guarded by mu

  void end(std::string_view how) {
    std::lock_guard lk(mu);
    if (ending.empty()) ending = how;
  }
  bool ended() const {
    std::lock_guard lk(mu);
    return !ending.empty();
  }
};

std::shared_ptr<engine> engine::FakeForTesting(fakeTool handler) {
  std::shared_ptr<engine> e(new engine());
  e->fake_ = std::make_shared<fake>();
  e->fake_->handler = std::move(handler);
  return e;
}

void engine::EndForTesting() {
  if (fake_) fake_->end("end");
}

std::string engine::EndingForTesting() const {
  if (!fake_) return {};
  std::lock_guard lk(fake_->mu);
  return fake_->ending;
}

pid_t engine::pidForTesting() const { return core_ ? core_->cmd->Pid() : 0; }

std::string engine::stderrTail() const { return core_ ? core_->tail.last() : std::string(); }

bool engine::isDead() const {
  if (fake_) return fake_->ended();
  return !core_ || core_->dead.Closed();
}

base::Status engine::send(std::string_view message) {
  if (!core_) return base::Fail(errEngineEnded);
  return core_->send(message);
}

base::Result<reply> engine::request(std::string_view method, std::string_view params,
                                    base::Duration limit) {
  if (!core_) return base::Fail(errEngineEnded);
  core& c = *core_;
  const base::TimePoint deadline = base::detail::SaturatingAdd(base::SteadyClock::now(), limit);
  auto s = std::make_shared<core::slot>();
  int64_t id = 0;
  {
    std::lock_guard lk(c.mu);
    if (c.ended) return base::Fail(errEngineEnded);
    id = ++c.next;
    c.waiting.emplace(id, s);
  }

  // The write counts against the time limit: an engine that stops reading its input would
  // otherwise hold this call, and the turn, for ever. At the limit the process is killed,
  // which releases the write; the kill takes no lock a writer holds.
  struct writeWatch {
    std::mutex mu;
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<writeWatch>();
  base::Timer timer =
      base::TimerService::Default().At(deadline, [watch, weak = std::weak_ptr<core>(core_)] {
        {
          std::lock_guard lk(watch->mu);
          if (watch->done) return;
          watch->fired = true;
        }
        if (auto c = weak.lock()) c->cmd->Signal(SIGKILL);
      });
  base::Status written = c.send(requestLine(id, method, params));
  timer.Stop();
  bool fired = false;
  {
    std::lock_guard lk(watch->mu);
    watch->done = true;
    fired = watch->fired;
  }
  if (fired) {
    c.forget(id);
    kill();
    return base::Fail(errEngineTimeout);
  }
  if (!written) {
    c.forget(id);
    return base::Fail(errEngineEnded);
  }

  std::unique_lock lk(c.mu);
  c.cv.wait_until(lk, deadline, [&] { return s->has || c.ended; });
  // A response that came with the end is still delivered.
  if (s->has) return std::move(s->reply);
  c.waiting.erase(id);
  if (c.ended) return base::Fail(errEngineEnded);
  return base::Fail(errEngineTimeout);
}

base::Result<toolResult> engine::callTool(std::string_view name, std::string_view args,
                                          base::Duration limit) {
  if (fake_) {
    if (fake_->ended()) return base::Fail(errEngineEnded);
    return fake_->handler(name, args.empty() ? std::string_view("{}") : args, limit);
  }
  std::string params;
  params.reserve(args.size() + name.size() + 32);
  json::Writer w(params);
  w.BeginObject();
  w.Key("arguments");
  w.Raw(args.empty() ? std::string_view("{}") : args);
  w.Key("name");
  w.String(name);
  w.EndObject();
  auto r = request("tools/call", params, limit);
  if (!r) return base::Fail(r.error());
  if (r->err) {
    return base::Fail("엔진 오류: " +
                      std::string(base::text::CutBytes(r->err->message, kMaxEngineMessage)));
  }
  if (!r->tool) return base::Fail("엔진 답을 읽지 못했습니다");
  return std::move(*r->tool);
}

std::shared_ptr<engine> engine::takePhysical(bool markEnding) {
  std::lock_guard lk(hmu);
  std::shared_ptr<engine> p = std::move(physical);
  physical.reset();
  if (markEnding) ending = true;
  return p;
}

void engine::stop() {
  if (auto p = takePhysical(true)) p->stop();
  if (fake_) fake_->end("stop");
  if (!core_) return;
  core_->cmd->CloseInput();
  if (!core_->dead.WaitFor(kEngineStopWait)) kill();
}

void engine::kill() {
  if (auto p = takePhysical(true)) p->kill();
  if (fake_) fake_->end("kill");
  if (!core_) return;
  core_->cmd->CloseInput();
  core_->cmd->Signal(SIGKILL);
  core_->dead.Wait();
}

base::Result<std::shared_ptr<engine>> startEngine(const std::string& path, const std::string& dir,
                                                  const std::vector<std::string>& extraEnv,
                                                  base::Duration limit, bool headed,
                                                  size_t maxLine) {
  proc::Spec spec{
      .path = path,
      .args =
          headed ? std::vector<std::string>{"mcp", "--headed"} : std::vector<std::string>{"mcp"},
      .env = childEnv(extraEnv),
      .dir = workDir(dir),
      .input = proc::Input::kPipe,
      .out = proc::Output::kCapture,
      .err = proc::Output::kCapture,
      .drain = std::chrono::seconds(2),
      .leftover = kEngineLeftover,
  };
  auto child = proc::Child::Start(spec);
  if (!child) return base::Fail(child.error());

  std::shared_ptr<engine> e(new engine());
  e->core_ = std::make_shared<engine::core>();
  e->core_->cmd = std::move(*child);
  if (maxLine > 0) e->core_->maxLine = maxLine;
  if (!e->tasks_.Go([c = e->core_] { c->readErr(); })) e->core_->errDone.Close();
  if (!e->tasks_.Go([c = e->core_] { c->read(); })) {
    e->core_->end();
    return base::Fail("엔진을 읽을 수 없습니다");
  }

  std::optional<base::Error> failed;
  auto init = e->request("initialize", kInitializeParams, limit);
  if (!init) {
    failed = init.error();
  } else if (init->err) {
    failed = base::Error(init->err->message);
  } else if (auto st = e->send(kInitialized); !st) {
    failed = st.error();
  }
  if (failed) {
    e->kill();
    return base::Fail(withLine(*failed, e->core_->tail.last()));
  }
  return e;
}

}  // namespace pelmora::desktop
