#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/desktop/cli.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/locate.h"
#include "internal/desktop/service.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::DesktopAnswer;
using Strings = std::vector<std::string>;

class SessionsTest : public ::testing::Test {
 protected:
  Strings env() const { return {standins_.EnvEntry(), "AGENT_DESKTOP_HOME=" + home_}; }
  std::string program() const { return testkit::DesktopEngineProgram(); }
  std::string sessionFile(std::string_view id) const {
    return home_ + "/sessions/" + std::string(id) + "/session.json";
  }
  bool ended(std::string_view id) const {
    auto text = testkit::ReadText(sessionFile(id)).value_or("");
    return text.find(R"("ended_at":"20)") != std::string::npos;
  }

  testkit::TempDir tmp_;
  testkit::DesktopStandIns standins_{tmp_.Sub("standins"), false};
  std::string appDir_ = tmp_.Sub("App");
  std::string home_ = tmp_.Sub("App/engine-state");
};

TEST(EnvTest, AnAppendedEntryWins) {
  EXPECT_EQ(envValue({"A=1", "B=2", "A=3"}, "A"), "3");
  EXPECT_EQ(envValue({"A=1", "AB=2"}, "B"), "");
  EXPECT_EQ(envValue({"A="}, "A"), "");
  EXPECT_EQ(envValue({}, "A"), "");
  EXPECT_EQ(withEntries({"PATH=/bin", "HOME=/old", "LANG=C"}, {"HOME=/new", "X=1", "X=2"}),
            (Strings{"PATH=/bin", "LANG=C", "HOME=/new", "X=2"}));
}

TEST_F(SessionsTest, SubcommandsRunUnderTheirOwnLimitInTheAppFolder) {
  testkit::ScopedEnv inherited("AGENT_DESKTOP_HOME", "/inherited");
  auto out = runCLIFor(20s, program(), appDir_, env(), {"permissions"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, R"({"ok":true,"data":{"accessibility":{"state":"granted"},)"
                  R"("screen_recording":{"state":"granted"}}})"
                  "\n");
  auto calls = standins_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dir, appDir_);
  EXPECT_EQ(testkit::ModeOf(appDir_), std::optional<mode_t>(0755));
  EXPECT_EQ(calls[0].env, Strings{"AGENT_DESKTOP_HOME=" + home_});

  standins_.Answer({.command = {"session", "end"}, .err = "no such session\n", .exit_code = 3});
  auto failed = runCLIFor(20s, program(), appDir_, env(), {"session", "end", "--session", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "agent-desktop: exit status 3: no such session");

  standins_.Answer({.command = {"permissions", "--guide"}, .hang = true});
  auto hung = runCLIFor(300ms, program(), appDir_, env(), {"permissions", "--guide"});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(base::kDeadlineExceeded)) << hung.error().Text();

  auto missing = runCLIFor(20s, tmp_.Sub("none/agent-desktop"), appDir_, env(), {"permissions"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos);
}

TEST_F(SessionsTest, OpensASessionWithItsCursorOverlay) {
  auto id = openSession(program(), appDir_, env());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(validSessionID(*id));
  EXPECT_NE(testkit::ReadText(sessionFile(*id)).value_or("").find(R"("ended_at":null)"),
            std::string::npos);
  auto calls = standins_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Strings{"session", "start", "--cursor", "--no-trace"}));
  EXPECT_EQ(calls[1].args, (Strings{"cursor-overlay", "enable", "--fill", "#80f1d2", "--rim",
                                    "#0f6b3a", "--accent", "#0f6b3a", "--session", *id}));

  // A failing overlay does not matter.
  standins_.Answer({.command = {"cursor-overlay"}, .exit_code = 1});
  standins_.Answer({.command = {"session", "start"}, .times = 1, .session_id = "abc.1_2-3"});
  EXPECT_EQ(openSession(program(), appDir_, env()).value_or(""), "abc.1_2-3");
}

TEST_F(SessionsTest, RefusesUnreadableSessionAnswers) {
  const DesktopAnswer answers[] = {
      {.command = {"session", "start"}, .times = 1, .session_id = "-rm"},
      {.command = {"session", "start"}, .times = 1, .session_id = std::string(129, 'a')},
      {.command = {"session", "start"}, .times = 1, .session_id = "a/b"},
      {.command = {"session", "start"}, .times = 1, .not_ok = true},
      {.command = {"session", "start"}, .times = 1, .out = "not json"},
      {.command = {"session", "start"}, .times = 1, .out = R"({"ok":true,"data":{}})"},
  };
  for (const auto& a : answers) standins_.Answer(a);
  for (size_t i = 0; i < std::size(answers); ++i) {
    auto id = openSession(program(), appDir_, env());
    ASSERT_FALSE(id) << i;
    EXPECT_EQ(id.error().Text(), "unreadable session start answer") << i;
  }
  standins_.Answer({.command = {"session", "start"}, .err = "locked\n", .exit_code = 2});
  auto failed = openSession(program(), appDir_, env());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "agent-desktop: exit status 2: locked");
  // No overlay for a session that did not open.
  EXPECT_TRUE(standins_.Calls({"cursor-overlay"}).empty());
}

TEST_F(SessionsTest, FindsTheSessionsAnEarlierRunLeftOpen) {
  auto write = [&](std::string_view folder, std::string_view text) {
    testkit::WriteText(sessionFile(folder), text);
  };
  write("a", R"({"id":"a","ended_at":null})");
  write("b", R"({"id":"b","started_at":"2026-01-01T00:00:00Z"})");
  write("c", R"({"id":"c","ended_at":""})");
  write("d", R"({"id":"d","ended_at":"2026-01-01T00:00:00Z"})");
  write("e", R"({"id":"other","ended_at":null})");
  write(".hidden", R"({"id":".hidden","ended_at":null})");
  write("f", "not json");
  write("g", R"({"id":7})");
  testkit::MakeDir(home_ + "/sessions/h");                     // no file
  testkit::WriteText(home_ + "/sessions/i", R"({"id":"i"})");  // a file, not a folder
  testkit::MakeSymlink(home_ + "/sessions/a", home_ + "/sessions/j");
  write("-k", R"({"id":"-k","ended_at":null})");
  write("B2", R"({"id":"B2","ended_at":null})");
  EXPECT_EQ(staleSessions(home_), (Strings{"B2", "a", "b", "c"}));
  EXPECT_TRUE(staleSessions("").empty());
  EXPECT_TRUE(staleSessions(tmp_.Sub("nothing")).empty());
}

TEST_F(SessionsTest, EngineEnvironmentAndPath) {
  Service noDir({.Env = {"X=1"}});
  EXPECT_EQ(noDir.engineEnv(), Strings{"X=1"});
  auto p = noDir.enginePath();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(errNoEngine));

  Service rel({.Dir = "App/../App2/"});
  EXPECT_EQ(rel.engineEnv(),
            Strings{"AGENT_DESKTOP_HOME=" +
                    (std::filesystem::current_path() / "App2/engine-state").string()});

  // A found path is kept; an error is not.
  int looks = 0;
  bool fail = true;
  Service s({.Dir = appDir_, .Locate = [&]() -> base::Result<std::string> {
               ++looks;
               if (fail) return base::Fail(errNoEngine);
               return std::string("/x/agent-desktop");
             }});
  EXPECT_EQ(s.engineEnv(), Strings{"AGENT_DESKTOP_HOME=" + home_});
  EXPECT_FALSE(s.enginePath());
  fail = false;
  EXPECT_EQ(s.enginePath().value_or(""), "/x/agent-desktop");
  EXPECT_EQ(s.enginePath().value_or(""), "/x/agent-desktop");
  EXPECT_EQ(looks, 2);
}

TEST_F(SessionsTest, StaleSessionsAreEndedOncePerProcess) {
  for (std::string_view id : {"s1", "s2"}) {
    testkit::WriteText(sessionFile(id), R"({"id":")" + std::string(id) + R"(","ended_at":null})");
  }
  Service s({.Dir = appDir_,
             .Locate = [&]() -> base::Result<std::string> { return program(); },
             .Env = {standins_.EnvEntry()}});
  // Both callers return only once both sessions are ended.
  std::atomic<int> early{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      s.EndStaleSessions();
      if (!ended("s1") || !ended("s2")) ++early;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(early.load(), 0);
  auto ends = standins_.Calls({"session", "end"});
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].args, (Strings{"session", "end", "--session", "s1"}));
  EXPECT_EQ(ends[1].args, (Strings{"session", "end", "--session", "s2"}));
  EXPECT_EQ(ends[0].dir, appDir_);

  // A later open session is not swept again in this process.
  testkit::WriteText(sessionFile("s3"), R"({"id":"s3","ended_at":null})");
  s.EndStaleSessions();
  EXPECT_EQ(standins_.Calls({"session", "end"}).size(), 2u);
}

TEST_F(SessionsTest, RetiringEndsTheSessionOnce) {
  Service s({.Dir = appDir_,
             .Locate = [&]() -> base::Result<std::string> { return program(); },
             .Env = {standins_.EnvEntry()}});
  auto env = s.engineEnv();
  auto id = openSession(program(), appDir_, env);
  ASSERT_TRUE(id) << id.error().Text();
  env.push_back("AGENT_DESKTOP_SESSION=" + *id);
  auto e = startEngine(program(), appDir_, env, 20s, false);
  ASSERT_TRUE(e) << e.error().Text();
  (*e)->session = *id;
  EXPECT_EQ(standins_.Calls({"mcp"}).at(0).Getenv("AGENT_DESKTOP_SESSION"), *id);

  std::thread other([&] { s.retire(*e, false); });
  s.retire(*e, true);
  other.join();
  s.retire(*e, false);
  EXPECT_TRUE((*e)->isDead());
  auto ends = standins_.Calls({"session", "end"});
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].args, (Strings{"session", "end", "--session", *id}));
  EXPECT_TRUE(ended(*id));

  // Nothing to end for an engine without a session, and nothing at all for none.
  auto bare = startEngine(program(), appDir_, s.engineEnv(), 20s, false);
  ASSERT_TRUE(bare);
  s.retire(*bare, true);
  s.retire(nullptr, true);
  EXPECT_TRUE((*bare)->isDead());
  EXPECT_EQ(standins_.Calls({"session", "end"}).size(), 1u);
}

}  // namespace
}  // namespace pelmora::desktop
