// Speed of the service link: small messages through the client and the development service on
// loopback, and decoding the largest message the service may send.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/link/client.h"
#include "internal/link/frames.h"
#include "internal/link/server_msg.h"
#include "internal/testkit/devservice/devservice.h"

namespace {

using namespace std::chrono_literals;
namespace link = pelmora::link;
namespace base = pelmora::base;
namespace testkit = pelmora::testkit;

constexpr size_t kMessages = 10000;

// A service and a connected client; `onCall` answers the service's `call` messages.
class Loopback {
 public:
  Loopback() {
    testkit::DevServiceOptions o;
    o.token = "tok";
    svc_ = std::make_unique<testkit::DevService>(o);
    if (!svc_->Start()) std::abort();
    client.URL = svc_->WebSocketURL();
    client.Token = "tok";
    client.Version = "1.0.0";
    client.OS = "darwin";
    client.OnMessage = [this](link::ServerMsg m) {
      if (m.T == "ready") {
        std::lock_guard lk(mu_);
        ready_ = true;
        cv_.notify_all();
      } else if (m.T == "call") {
        if (!client.SendTerminalResult(m.ID, R"({"ok":true})")) std::abort();
      }
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    tasks_.Go([this, ctx = ctx] { (void)client.Run(ctx); });
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return ready_; })) std::abort();
  }
  ~Loopback() {
    cancel_();
    tasks_.Wait();
    svc_->Stop();
  }
  testkit::DevService& svc() { return *svc_; }

  link::Client client;

 private:
  std::unique_ptr<testkit::DevService> svc_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

// 10,000 calls from the service, each answered by the client from its message handler: every
// message crosses the link twice. The service sends without waiting for the answers.
void BM_RoundTrip10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lb = std::make_unique<Loopback>();
    state.ResumeTiming();
    for (size_t i = 0; i < kMessages; ++i) {
      if (!lb->svc().Send(R"({"t":"call","id":")" + std::to_string(i) + R"("})")) std::abort();
    }
    auto got = lb->svc().WaitForFrames("terminal_result", kMessages, 60s);
    if (got.size() != kMessages) std::abort();
    state.PauseTiming();
    lb.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_RoundTrip10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 10,000 small messages from one task, each send waiting for its own write.
void BM_Send10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lb = std::make_unique<Loopback>();
    state.ResumeTiming();
    for (size_t i = 0; i < kMessages; ++i) {
      if (!lb->client.SendNotifyStat("sent", "done", "app")) std::abort();
    }
    if (lb->svc().WaitForFrames("notify_stat", kMessages, 60s).size() != kMessages) std::abort();
    state.PauseTiming();
    lb.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_Send10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One tool result of nearly the message limit (a large screenshot's Base64, say), written and
// received whole.
void BM_SendDesktopResult20MiB(benchmark::State& state) {
  auto lb = std::make_unique<Loopback>();
  const std::string payload =
      R"({"ok":true,"content":[{"type":"image","data":")" + std::string(20 << 20, 'A') + R"("}]})";
  size_t sent = 0;
  for (auto _ : state) {
    const std::string id = "call-" + std::to_string(++sent);
    if (!lb->client.SendDesktopResult(id, payload)) std::abort();
    // The frame begins {"t":"desktop_result","id":"call-N",...
    const std::string head = R"({"t":"desktop_result","id":")" + id + R"(",)";
    auto got = lb->svc().WaitForFrames(
        [&](const testkit::WsFrame& f) { return f.data.starts_with(head); }, 1, 60s);
    if (got.size() != 1) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SendDesktopResult20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A `desktop_call` of the largest size the link takes: arguments with one long text, lines of
// Korean and ASCII with a few escapes each, as a paste of a large document brings.
std::string bigDesktopCall() {
  std::string head = R"({"t":"desktop_call","id":"call-1","tool":"desktop_paste","args":{"text":")";
  std::string tail = R"(","window_id":"w1","timeout_ms":30000}})";
  const std::string piece =
      "붙여 넣을 문서의 한 줄: The quick brown fox jumps over the \\\"lazy\\\" dog, 0123456789.\\n";
  std::string text;
  while (head.size() + text.size() + piece.size() + tail.size() <= link::kMessageLimit) {
    text += piece;
  }
  return head + text + tail;
}

void BM_DecodeDesktopCall20MiB(benchmark::State& state) {
  const std::string message = bigDesktopCall();
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = message;  // the read buffer the link hands over
    state.ResumeTiming();
    auto m = link::DecodeServerMsg(std::move(copy));
    if (!m || m->T != "desktop_call" || m->Args.text.size() < message.size() - 200) std::abort();
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_DecodeDesktopCall20MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeReady(benchmark::State& state) {
  const std::string message =
      R"({"t":"ready","userEmail":"kim@pelmora.test","latestVersion":"1.4.2","bootId":"b-7"})";
  for (auto _ : state) {
    auto m = link::DecodeServerMsg(message);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeReady);

}  // namespace

BENCHMARK_MAIN();
