#include "internal/testkit/desktop_standins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/queue.h"
#include "internal/proc/proc.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::testkit {
namespace {

using namespace std::chrono_literals;

// The stand-in engine started as `agent-desktop mcp`, spoken to line by line.
class Session {
 public:
  Session(const DesktopStandIns& standins, const std::string& home,
          std::vector<std::string> args = {"mcp"})
      : lines_(1024) {
    auto child = proc::Child::Start({
        .path = DesktopEngineProgram(),
        .args = std::move(args),
        .env = std::vector<std::string>{standins.EnvEntry(), "AGENT_DESKTOP_HOME=" + home},
        .input = proc::Input::kPipe,
        .err = proc::Output::kNull,
    });
    if (!child) throw std::runtime_error(child.error().Text());
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      child_->ReadLines(base::Context::Background(), 64 << 20,
                        [this](std::string_view l) { lines_.TryPush(std::string(l)); });
      lines_.Close();
    });
  }
  ~Session() {
    child_->CloseInput();
    child_->Stop(9, 5s);
    reader_.join();
  }

  void Send(std::string_view line) { ASSERT_TRUE(child_->WriteInput(std::string(line) + "\n")); }
  std::string Next() { return lines_.PopFor(20s).value_or("<nothing>"); }
  proc::Child& child() { return *child_; }

 private:
  std::unique_ptr<proc::Child> child_;
  base::Queue<std::string> lines_;
  std::thread reader_;
};

struct StartAnswer {
  bool ok = false;
  struct Data {
    std::string session_id;
    static constexpr auto kJsonFields =
        std::make_tuple(base::json::F("session_id", &Data::session_id));
  } data;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("ok", &StartAnswer::ok),
                                                      base::json::F("data", &StartAnswer::data));
};

class DesktopStandInTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  DesktopStandIns standins_{tmp_.Sub("standins"), false};
  std::string home_ = tmp_.Sub("engine-state");
};

constexpr std::string_view kInit =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"pelmora-app","version":"1"},"protocolVersion":"2025-06-18"}})";

TEST_F(DesktopStandInTest, SpeaksJSONRPCAndRecordsWhatItReads) {
  standins_.Answer({.tool = "desktop_list_apps",
                    .content = {{.type = "image", .data = "aGk=", .mime_type = "image/png"}},
                    .envelope = {R"({"data":{"apps":[{"name":"Notes"}]}})"}});
  standins_.Answer({.tool = "desktop_snapshot",
                    .lines = {R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
                              R"({"jsonrpc":"2.0","method":"notifications/message"})"},
                    .error = DesktopRPCError{-32000, "boom"}});
  Session s(standins_, home_);
  s.Send(kInit);
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},)"
                      R"("protocolVersion":"2025-06-18","serverInfo":{"name":"agent-desktop",)"
                      R"("version":"1.4.0"}}})");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  s.Send(R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},)"
         R"("name":"desktop_list_apps"}})");
  EXPECT_EQ(s.Next(),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":)"
            R"("{\"data\":{\"apps\":[{\"name\":\"Notes\"}]}}"},{"type":"image","data":"aGk=",)"
            R"("mimeType":"image/png"}],"isError":false}})");
  s.Send(R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},)"
         R"("name":"desktop_snapshot"}})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","method":"notifications/message"})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"boom"}})");
  s.Send(R"({"id":"p-1","jsonrpc":"2.0","result":{}})");
  s.Send(R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"name":"desktop_get"}})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text",)"
                      R"("text":"{\"data\":{}}"}],"isError":false}})");
  s.Send(R"({"id":5,"jsonrpc":"2.0","method":"resources/list"})");
  EXPECT_EQ(s.Next(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found"}})");

  // It ends when its input closes.
  s.child().CloseInput();
  auto st = s.child().WaitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->Text();

  auto calls = standins_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(calls[0].Getenv("AGENT_DESKTOP_HOME"), home_);
  ASSERT_EQ(calls[0].lines.size(), 7u);
  EXPECT_EQ(calls[0].lines[0], kInit);
  EXPECT_EQ(calls[0].lines[4], R"({"id":"p-1","jsonrpc":"2.0","result":{}})");
}

TEST_F(DesktopStandInTest, RefusesAnotherProtocolVersion) {
  Session s(standins_, home_);
  s.Send(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2024"}})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,)"
                      R"("message":"unsupported protocol version: 2024"}})");
}

TEST_F(DesktopStandInTest, HoldsAnswersAndCountsUses) {
  // The first answer to desktop_a waits until desktop_b has been answered; the second use of
  // the rule is spent, so the next desktop_a gets the default answer at once.
  standins_.Answer(
      {.tool = "desktop_a", .times = 1, .wait_for = "desktop_b", .content = {{.text = "a"}}});
  standins_.Answer({.tool = "desktop_b", .content = {{.text = "b"}}, .string_id = true});
  Session s(standins_, home_);
  s.Send(R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"desktop_a"}})");
  s.Send(R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"name":"desktop_b"}})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":"2","result":{"content":[{"type":"text",)"
                      R"("text":"b"}],"isError":false}})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text",)"
                      R"("text":"a"}],"isError":false}})");
  s.Send(R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"name":"desktop_a"}})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text",)"
                      R"("text":"{\"data\":{}}"}],"isError":false}})");
}

TEST_F(DesktopStandInTest, ExitsAfterAnAnswerWithALastErrorLine) {
  standins_.Answer({.tool = "desktop_get", .err = "fatal: gone\n", .exit_code = 4});
  auto child = proc::Child::Start({.path = DesktopEngineProgram(),
                                   .args = {"mcp", "--headed"},
                                   .env = std::vector<std::string>{standins_.EnvEntry()},
                                   .input = proc::Input::kPipe});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WriteInput(
      R"({"id":9,"jsonrpc":"2.0","method":"tools/call","params":{"name":"desktop_get"}})"
      "\n"));
  std::string out, err;
  std::thread errReader(
      [&] { (*child)->ReadStderr(base::Context::Background(), [&](auto s) { err += s; }); });
  (*child)->ReadStdout(base::Context::Background(), [&](auto s) { out += s; });
  errReader.join();
  auto st = (*child)->Wait();
  EXPECT_EQ(st.code, 4);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":9,"result":{"content":[],"isError":false}})"
                 "\n");
  EXPECT_EQ(err, "fatal: gone\n");
  EXPECT_EQ(standins_.Calls()[0].args, (std::vector<std::string>{"mcp", "--headed"}));
}

TEST_F(DesktopStandInTest, SessionsLiveInTheEngineHome) {
  auto run = [&](std::vector<std::string> args) {
    auto r = proc::Run(
        {.path = DesktopEngineProgram(),
         .args = std::move(args),
         .env = std::vector<std::string>{standins_.EnvEntry(), "AGENT_DESKTOP_HOME=" + home_},
         .dir = tmp_.path()});
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  };
  auto started = run({"session", "start", "--cursor", "--no-trace"});
  ASSERT_TRUE(started.status.Success());
  auto answer = base::json::Decode<StartAnswer>(started.out);
  ASSERT_TRUE(answer) << started.out;
  ASSERT_TRUE(answer->ok);
  const std::string id = answer->data.session_id;
  const std::string file = home_ + "/sessions/" + id + "/session.json";
  EXPECT_NE(ReadText(file).value_or("").find(R"("ended_at":null)"), std::string::npos);

  EXPECT_TRUE(run({"cursor-overlay", "enable", "--session", id}).status.Success());
  EXPECT_TRUE(run({"session", "end", "--session", id}).status.Success());
  std::string ended = ReadText(file).value_or("");
  EXPECT_EQ(ended.find(R"("ended_at":null)"), std::string::npos) << ended;
  EXPECT_NE(ended.find(R"("ended_at":"20)"), std::string::npos) << ended;
  EXPECT_NE(ended.find(R"("id":")" + id + "\""), std::string::npos) << ended;

  standins_.Answer({.command = {"permissions"},
                    .accessibility = "denied",
                    .screen_recording = "not_determined"});
  EXPECT_EQ(run({"permissions"}).out, R"({"ok":true,"data":{"accessibility":{"state":"denied"},)"
                                      R"("screen_recording":{"state":"not_determined"}}})"
                                      "\n");
  standins_.Answer({.command = {"session", "start"}, .session_id = "-bad"});
  EXPECT_NE(run({"session", "start"}).out.find(R"("session_id":"-bad")"), std::string::npos);
  standins_.Answer({.command = {"session", "end"}, .err = "no such session", .exit_code = 3});
  EXPECT_EQ(run({"session", "end", "--session", "x"}).status.code, 3);

  auto calls = standins_.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].dir, tmp_.path());
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"session", "start", "--cursor", "--no-trace"}));
  EXPECT_EQ(standins_.Calls({"session", "end"}).size(), 2u);
}

TEST_F(DesktopStandInTest, MarkersSwitchRulesWhileAScenarioRuns) {
  auto permissions = [&] {
    auto r = proc::Run({.path = DesktopEngineProgram(),
                        .args = {"permissions"},
                        .env = std::vector<std::string>{standins_.EnvEntry()}});
    if (!r) throw std::runtime_error(r.error().Text());
    return r->out;
  };
  standins_.Answer({.command = {"permissions"},
                    .unless_marked = "ax",
                    .accessibility = "denied",
                    .screen_recording = "denied"});
  standins_.Answer({.command = {"permissions"}, .when_marked = "broken", .out = "not json\n"});
  standins_.Answer({.command = {"permissions"}, .screen_recording = "denied"});
  const std::string denied =
      R"({"ok":true,"data":{"accessibility":{"state":"denied"},"screen_recording":{"state":"denied"}}})"
      "\n";
  const std::string ax =
      R"({"ok":true,"data":{"accessibility":{"state":"granted"},"screen_recording":{"state":"denied"}}})"
      "\n";
  EXPECT_EQ(permissions(), denied);
  EXPECT_EQ(permissions(), denied);
  standins_.Mark("ax");
  EXPECT_EQ(permissions(), ax);
  standins_.Mark("broken");
  EXPECT_EQ(permissions(), "not json\n");
  standins_.Unmark("broken");
  EXPECT_EQ(permissions(), ax);
  standins_.Unmark("ax");
  EXPECT_EQ(permissions(), denied);
  EXPECT_EQ(standins_.Calls({"permissions"}).size(), 6u);
}

}  // namespace
}  // namespace pelmora::testkit
