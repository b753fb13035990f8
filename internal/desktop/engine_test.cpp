#include "internal/desktop/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::DesktopAnswer;
using testkit::DesktopCall;
using testkit::DesktopItem;

constexpr std::string_view kInitializeLine =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"pelmora-app","version":"1"},"protocolVersion":"2025-06-18"}})";
constexpr std::string_view kInitializedLine =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class EngineTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {standins_.EnvEntry(), "AGENT_DESKTOP_HOME=" + appDir_ + "/engine-state"};
  }

  std::shared_ptr<engine> start(size_t maxLine = 0, bool headed = false) {
    auto e = startEngine(testkit::DesktopEngineProgram(), appDir_, env(), 20s, headed, maxLine);
    if (!e) {
      ADD_FAILURE() << e.error().Text();
      return nullptr;
    }
    return *e;
  }

  // The stand-in process behind an engine, as recorded so far.
  DesktopCall callOf(const engine& e) const {
    for (auto& c : standins_.Calls()) {
      if (c.pid == e.pidForTesting()) return c;
    }
    return {};
  }

  // Waits until the engine process has read at least n lines.
  std::vector<std::string> waitLines(const engine& e, size_t n) const {
    std::vector<std::string> lines;
    testkit::Eventually([&] {
      lines = callOf(e).lines;
      return lines.size() >= n;
    });
    return lines;
  }

  static std::string textOf(const base::Result<toolResult>& r) {
    if (!r) return "error: " + r.error().Text();
    std::string out;
    for (const auto& item : r->content) out += item.text;
    return out;
  }

  testkit::TempDir tmp_;
  testkit::DesktopStandIns standins_{tmp_.Sub("standins"), false};
  std::string appDir_ = tmp_.Sub("App");
};

TEST_F(EngineTest, StartsInTheAppFolderAndInitialisesOnce) {
  // An inherited entry of the same name loses to the one we append.
  testkit::ScopedEnv inherited("AGENT_DESKTOP_HOME", "/inherited");
  auto e = start();
  ASSERT_TRUE(e);
  EXPECT_EQ(textOf(e->callTool("desktop_list_apps", "{}", 20s)), R"({"data":{}})");
  EXPECT_FALSE(e->isDead());

  DesktopCall call = callOf(*e);
  EXPECT_EQ(call.args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(call.dir, appDir_);
  EXPECT_EQ(testkit::ModeOf(appDir_), std::optional<mode_t>(0755));
  EXPECT_EQ(call.env, std::vector<std::string>{"AGENT_DESKTOP_HOME=" + appDir_ + "/engine-state"});
  auto lines = waitLines(*e, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kInitializeLine);
  EXPECT_EQ(lines[1], kInitializedLine);
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},)"
                      R"("name":"desktop_list_apps"}})");

  auto headed = startEngine(testkit::DesktopEngineProgram(), appDir_, env(), 20s, true);
  ASSERT_TRUE(headed) << headed.error().Text();
  EXPECT_EQ(callOf(**headed).args, (std::vector<std::string>{"mcp", "--headed"}));
}

TEST_F(EngineTest, RunsInItsOwnFolderWhenTheAppFolderCannotBeMade) {
  testkit::WriteText(tmp_.Sub("file"), "x");
  auto e = startEngine(testkit::DesktopEngineProgram(), tmp_.Sub("file/App"), env(), 20s, false);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(callOf(**e).dir, std::filesystem::current_path().string());
}

TEST_F(EngineTest, MatchesResponsesToConcurrentRequestsByID) {
  // desktop_a is answered only after desktop_b: the answers cross.
  standins_.Answer({.tool = "desktop_a", .wait_for = "desktop_b", .content = {{.text = "a"}}});
  standins_.Answer({.tool = "desktop_b", .content = {{.text = "b"}}});
  // Answers that come back in the reverse order of the requests.
  for (int i = 0; i < 8; ++i) {
    standins_.Answer({.tool = "desktop_get",
                      .contains = "@s:e" + std::to_string(i) + "\"",
                      .delay_ms = (8 - i) * 3,
                      .content = {{.text = std::to_string(i)}}});
  }
  auto e = start();
  ASSERT_TRUE(e);
  auto a = std::async(std::launch::async, [&] { return e->callTool("desktop_a", "{}", 20s); });
  testkit::Eventually([&] {
    auto lines = callOf(*e).lines;
    return !lines.empty() && lines.back().find("desktop_a") != std::string::npos;
  });
  EXPECT_EQ(textOf(e->callTool("desktop_b", "{}", 20s)), "b");
  EXPECT_EQ(textOf(a.get()), "a");

  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      std::string args = R"({"ref_id":"@s:e)" + std::to_string(i) + R"("})";
      for (int n = 0; n < 10; ++n) {
        if (textOf(e->callTool("desktop_get", args, 20s)) != std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(EngineTest, AStringIDIsNoAnswerAndALateAnswerIsDropped) {
  standins_.Answer({.tool = "desktop_x", .content = {{.text = "x"}}, .string_id = true});
  standins_.Answer(
      {.tool = "desktop_late", .wait_for = "desktop_z", .content = {{.text = "late"}}});
  standins_.Answer({.tool = "desktop_z", .content = {{.text = "z"}}});
  auto e = start();
  ASSERT_TRUE(e);
  // "id":"2" is not the request 2: the request ends at its limit.
  auto x = e->callTool("desktop_x", "{}", 300ms);
  ASSERT_FALSE(x);
  EXPECT_TRUE(x.error().Is(errEngineTimeout));
  EXPECT_EQ(x.error().Text(), "엔진이 시간 안에 답하지 않았습니다");

  // The late answer comes right after z's; neither it nor the next request is confused.
  auto late = e->callTool("desktop_late", "{}", 300ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errEngineTimeout));
  EXPECT_EQ(textOf(e->callTool("desktop_z", "{}", 20s)), "z");
  EXPECT_EQ(textOf(e->callTool("desktop_w", "{}", 20s)), R"({"data":{}})");
  EXPECT_FALSE(e->isDead());
}

TEST_F(EngineTest, AnswersTheEnginesOwnRequests) {
  standins_.Answer(
      {.tool = "desktop_p",
       .lines = {R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
                 R"({"jsonrpc":"2.0","id":7,"method":"roots/list","params":{}})",
                 R"({"jsonrpc":"2.0","method":"notifications/progress"})",
                 R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                 R"({"jsonrpc":"2.0","id":{"n":[1, 2]},"method":"ping"})", "not json at all"},
       .content = {{.text = "done"}}});
  auto e = start();
  ASSERT_TRUE(e);
  EXPECT_EQ(textOf(e->callTool("desktop_p", "{}", 20s)), "done");
  EXPECT_EQ(textOf(e->callTool("desktop_q", "{}", 20s)), R"({"data":{}})");
  // Between the two calls the engine read exactly the answers to its two requests with ids;
  // the notification and the request with a null id got none.
  auto lines = waitLines(*e, 7);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[2].find("desktop_p"), std::string::npos);
  EXPECT_EQ(lines[3], R"({"id":"p-1","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[4],
            R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})");
  // The id goes back exactly as it came.
  EXPECT_EQ(lines[5], R"({"id":{"n":[1, 2]},"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(lines[6].find("desktop_q"), std::string::npos);
}

TEST_F(EngineTest, AnAnswerThatComesWithTheEndIsDelivered) {
  standins_.Answer({.tool = "desktop_last", .content = {{.text = "last"}}, .exit_code = 0});
  auto e = start();
  ASSERT_TRUE(e);
  EXPECT_EQ(textOf(e->callTool("desktop_last", "{}", 20s)), "last");
  EXPECT_TRUE(testkit::Eventually([&] { return e->isDead(); }));
  auto after = e->callTool("desktop_get", "{}", 20s);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(errEngineEnded));
}

TEST_F(EngineTest, WaitingRequestsFailWhenTheEngineEnds) {
  standins_.Answer({.tool = "desktop_wait", .no_answer = true});
  standins_.Answer({.tool = "desktop_quit", .no_answer = true, .err = "bye\n", .exit_code = 1});
  auto e = start();
  ASSERT_TRUE(e);
  auto waiting =
      std::async(std::launch::async, [&] { return e->callTool("desktop_wait", "{}", 60s); });
  waitLines(*e, 3);
  auto quit = e->callTool("desktop_quit", "{}", 60s);
  ASSERT_FALSE(quit);
  EXPECT_TRUE(quit.error().Is(errEngineEnded));
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "엔진이 끝났습니다");
  EXPECT_TRUE(e->isDead());
  EXPECT_EQ(e->stderrTail(), "bye");
}

TEST_F(EngineTest, ToolErrorsAndUnreadableResults) {
  // 195 bytes, then a Hangul syllable across the 200-byte cut.
  const std::string message = std::string(195, 'm') + "한글한글";
  standins_.Answer({.tool = "desktop_err", .error = testkit::DesktopRPCError{-32000, message}});
  standins_.Answer({.tool = "desktop_odd", .result = {R"({"content":"x"})"}});
  standins_.Answer({.tool = "desktop_str", .result = {R"("text")"}});
  standins_.Answer({.tool = "desktop_img",
                    .content = {{.type = "image", .data = "aGk=", .mime_type = "image/png"}},
                    .is_error = true});
  auto e = start();
  ASSERT_TRUE(e);
  auto err = e->callTool("desktop_err", "{}", 20s);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "엔진 오류: " + std::string(195, 'm') + "한");
  for (std::string_view tool : {"desktop_odd", "desktop_str"}) {
    auto odd = e->callTool(tool, "{}", 20s);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().Text(), "엔진 답을 읽지 못했습니다");
  }
  auto img = e->callTool("desktop_img", "{}", 20s);
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->isError);
  ASSERT_EQ(img->content.size(), 1u);
  EXPECT_EQ(img->content[0].type, "image");
  EXPECT_EQ(img->content[0].data, "aGk=");
  EXPECT_EQ(img->content[0].mimeType, "image/png");
}

TEST_F(EngineTest, StartFailuresCarryTheLastErrorLine) {
  standins_.Answer({.method = "initialize",
                    .times = 1,
                    .no_answer = true,
                    .err = "starting\n  boom: no display  \n\n",
                    .exit_code = 3});
  auto ended = startEngine(testkit::DesktopEngineProgram(), appDir_, env(), 20s, false);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(errEngineEnded));
  EXPECT_EQ(ended.error().Text(), "엔진이 끝났습니다: boom: no display");

  standins_.Answer({.method = "initialize",
                    .times = 1,
                    .error = testkit::DesktopRPCError{-32602, "unsupported protocol version"}});
  auto refused = startEngine(testkit::DesktopEngineProgram(), appDir_, env(), 20s, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported protocol version");

  standins_.Answer({.method = "initialize", .times = 1, .no_answer = true});
  auto silent = startEngine(testkit::DesktopEngineProgram(), appDir_, env(), 300ms, false);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(errEngineTimeout));

  auto missing = startEngine(tmp_.Sub("nowhere/agent-desktop"), appDir_, env(), 20s, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos)
      << missing.error().Text();
}

TEST_F(EngineTest, ReadsA20MiBAnswerWhole) {
  constexpr size_t kSize = 20 << 20;
  standins_.Answer({.tool = "desktop_snapshot", .fill_bytes = kSize});
  auto e = start();
  ASSERT_TRUE(e);
  auto r = e->callTool("desktop_snapshot", R"({"app":"Notes"})", 60s);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->content.size(), 1u);
  ASSERT_EQ(r->content[0].text.size(), kSize);
  EXPECT_EQ(r->content[0].text.find_first_not_of('x'), std::string::npos);
}

TEST_F(EngineTest, ALineOverTheLimitEndsTheEngine) {
  constexpr size_t kLimit = 1 << 20;
  standins_.Answer({.tool = "desktop_fits", .fill_bytes = kLimit - 200});
  standins_.Answer({.tool = "desktop_huge", .fill_bytes = 2 * kLimit});
  auto e = start(kLimit);
  ASSERT_TRUE(e);
  EXPECT_EQ(textOf(e->callTool("desktop_fits", "{}", 20s)).size(), kLimit - 200);
  auto huge = e->callTool("desktop_huge", "{}", 20s);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(errEngineEnded));
  EXPECT_TRUE(e->isDead());
  auto later = e->callTool("desktop_get", "{}", 20s);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(errEngineEnded));
}

// Whether the input pipe of a process is full: a writer of more than that is blocked.
bool inputFull(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int queued = 0;
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  bool full = ::ioctl(fd, FIONREAD, &queued) == 0 && size > 0 && queued >= size;
  ::close(fd);
  return full;
}

TEST_F(EngineTest, AWriteTheEngineDoesNotTakeEndsAtTheTimeLimit) {
  standins_.Answer({.tool = "desktop_stop", .stop_reading = true});
  auto e = start();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->callTool("desktop_stop", "{}", 20s));
  const std::string big = R"({"ref_id":"@s:e1","text":")" + std::string(8 << 20, 'k') + "\"}";
  // The long write blocks on the full pipe; a second request queues behind it. At the first
  // one's limit the engine is killed, which releases both.
  auto second = std::async(std::launch::async, [&] {
    testkit::Eventually([&] { return inputFull(e->pidForTesting()); });
    return e->callTool("desktop_get", R"({"ref_id":"@s:e2"})", 60s);
  });
  auto first = e->callTool("desktop_type", big, 500ms);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(errEngineTimeout));
  EXPECT_TRUE(e->isDead());
  auto queued = second.get();
  ASSERT_FALSE(queued);
  EXPECT_TRUE(queued.error().Is(errEngineEnded));
}

TEST_F(EngineTest, KillDoesNotWaitForABlockedWriter) {
  standins_.Answer({.tool = "desktop_stop", .stop_reading = true});
  auto e = start();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->callTool("desktop_stop", "{}", 20s));
  const std::string big = R"({"text":")" + std::string(8 << 20, 'k') + "\"}";
  auto writer =
      std::async(std::launch::async, [&] { return e->callTool("desktop_type", big, 600s); });
  ASSERT_TRUE(testkit::Eventually([&] { return inputFull(e->pidForTesting()); }));
  e->kill();
  EXPECT_TRUE(e->isDead());
  auto w = writer.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errEngineEnded));
}

TEST_F(EngineTest, StopEndsTheEngineGentlyAndThePhysicalEngineFirst) {
  auto e = start();
  auto p = start(0, true);
  ASSERT_TRUE(e && p);
  {
    std::lock_guard lk(e->hmu);
    e->physical = p;
  }
  e->stop();
  EXPECT_TRUE(e->isDead());
  EXPECT_TRUE(p->isDead());
  EXPECT_EQ(e->takePhysical(false), nullptr);
  {
    std::lock_guard lk(e->hmu);
    EXPECT_TRUE(e->ending);
  }
  // Ended by the end of its input, not killed: both read no more than their own lines.
  EXPECT_EQ(callOf(*e).lines.size(), 2u);

  // An engine that no longer reads its input is killed after the wait.
  standins_.Answer({.tool = "desktop_stop", .stop_reading = true});
  auto deaf = start();
  ASSERT_TRUE(deaf);
  ASSERT_TRUE(deaf->callTool("desktop_stop", "{}", 20s));
  deaf->stop();
  EXPECT_TRUE(deaf->isDead());
}

TEST_F(EngineTest, KillEndsThePhysicalEngineToo) {
  auto e = start();
  auto p = start(0, true);
  ASSERT_TRUE(e && p);
  {
    std::lock_guard lk(e->hmu);
    e->physical = p;
  }
  // takePhysical without ending detaches only.
  EXPECT_EQ(e->takePhysical(false), p);
  {
    std::lock_guard lk(e->hmu);
    EXPECT_FALSE(e->ending);
    e->physical = p;
  }
  e->kill();
  EXPECT_TRUE(e->isDead());
  EXPECT_TRUE(p->isDead());
  auto r = e->request("ping", "{}", 20s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errEngineEnded));
}

TEST(DecodeLineTest, ReadsResponsesAndRequestsInOnePass) {
  auto r = decodeLine(R"({"jsonrpc":"2.0","ID":3,"Result":{"content":[{"type":"text","text":"t"}],)"
                      R"("isError":true} })");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "3");
  EXPECT_EQ(r->result, R"({"content":[{"type":"text","text":"t"}],"isError":true})");
  ASSERT_TRUE(r->tool);
  EXPECT_TRUE(r->tool->isError);
  ASSERT_EQ(r->tool->content.size(), 1u);

  // A result that is no tool result is kept raw; null reads as an empty one.
  r = decodeLine(R"({"id":4,"result":"text"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, R"("text")");
  EXPECT_FALSE(r->tool);
  r = decodeLine(R"({"id":4,"result":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, "null");
  ASSERT_TRUE(r->tool);
  EXPECT_TRUE(r->tool->content.empty());

  r = decodeLine(R"({"id":"p", "method":"ping","params":{}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, R"("p")");
  EXPECT_EQ(r->method, "ping");
  r = decodeLine(R"({"id":5,"error":{"code":-32000,"message":"m"}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, -32000);
  EXPECT_EQ(r->error->message, "m");

  // Lines that do not decode are skipped by the reader.
  for (std::string_view line :
       {R"({"id":5,"method":7})", R"({"id":5,"error":{"code":1.5}})", "[1]", "", "{\"id\":5"}) {
    EXPECT_FALSE(decodeLine(line)) << line;
  }
}

TEST(TailBufTest, KeepsTheLastBytesAndGivesTheLastLine) {
  tailBuf t;
  EXPECT_EQ(t.last(), "");
  t.Write(std::string(5000, 'a'));
  t.Write("\nfirst line\nlast line  \n\n");
  EXPECT_EQ(t.last(), "last line");
  tailBuf big;
  big.Write(std::string(3000, 'b'));
  big.Write(std::string(3000, 'c'));
  // Only the last 4096 bytes remain, and the line is cut to 200 bytes.
  EXPECT_EQ(big.last(), std::string(200, 'b'));
  tailBuf hangul;
  std::string cut(199, 'x');
  cut += "한";  // (g++ 12 warns falsely about string + literal at -O1 under ThreadSanitizer)
  hangul.Write(cut);
  EXPECT_EQ(hangul.last(), std::string(199, 'x'));
}

}  // namespace
}  // namespace pelmora::desktop
