#include "internal/testkit/standins.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "internal/consts/consts.h"
#include "internal/proc/proc.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::testkit {
namespace {

proc::RunResult run(const std::string& path, std::vector<std::string> args,
                    std::optional<std::vector<std::string>> env = std::nullopt) {
  proc::Spec spec;
  spec.path = path;
  spec.args = std::move(args);
  spec.env = std::move(env);
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto r = proc::Run(spec, opts);
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

std::string defaults() { return consts::Tools().defaults; }

TEST(StandInTest, RecordsEveryArgumentExactly) {
  TempDir dir;
  StandIns standins(dir.path());
  const std::vector<std::string> args = {"",     "two words", "quote \" and \\", "line\nbreak",
                                         "탭\t", "\x01"};
  auto r = run(defaults(), args);
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.out, "");
  run(consts::Tools().osascript, {"-e", "x"});
  EXPECT_EQ(standins.Calls(),
            (std::vector<StandInCall>{{"defaults", args}, {"osascript", {"-e", "x"}}}));
  EXPECT_EQ(standins.Calls("osascript").size(), 1u);
  // The file format is the documented one.
  EXPECT_EQ(Lines(*ReadText(dir.Sub("calls.jsonl")))[1],
            R"({"tool":"osascript","args":["-e","x"]})");
}

TEST(StandInTest, AnswersByTheFirstMatchingRuleWithUsesLeft) {
  TempDir dir;
  StandIns standins(dir.path());
  standins.Answer("defaults",
                  {.args = std::vector<std::string>{"read", "x"}, .out = "exact\n", .times = 1});
  standins.Answer("defaults",
                  {.contains = "Apple", .out = "contains", .err = "warn", .exit_code = 3});
  standins.Answer("defaults", {.out = "fallback"});

  auto r = run(defaults(), {"read", "x"});
  EXPECT_EQ(r.out, "exact\n");
  EXPECT_TRUE(r.status.Success());
  r = run(defaults(), {"read", "x"});  // the exact rule is used up
  EXPECT_EQ(r.out, "fallback");
  r = run(defaults(), {"read", "-g", "AppleLanguages"});
  EXPECT_EQ(r.out, "contains");
  EXPECT_EQ(r.err, "warn");
  EXPECT_EQ(r.status.code, 3);
  // Rules of one tool never answer another.
  r = run(consts::Tools().open, {"AppleLanguages"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(standins.Calls().size(), 4u);
}

TEST(StandInTest, HangsUntilKilledAfterRecordingTheCall) {
  TempDir dir;
  StandIns standins(dir.path());
  standins.Answer("osascript", {.hang = true});
  proc::Spec spec;
  spec.path = consts::Tools().osascript;
  spec.args = {"-e", "activate"};
  auto child = proc::Child::Start(spec);
  ASSERT_TRUE(child);
  // Waits for the call rather than racing a time limit against the stand-in's start.
  ASSERT_TRUE(standins.WaitForCalls("osascript", 1));
  EXPECT_FALSE((*child)->WaitFor(std::chrono::milliseconds(200)).has_value());
  EXPECT_EQ((*child)->Stop(SIGTERM, std::chrono::seconds(5)).signal, SIGTERM);
  EXPECT_EQ(standins.Calls("osascript").size(), 1u);
}

TEST(StandInTest, FindsItsFolderUnderHomeWhenNotToldOtherwise) {
  TempDir home;
  ScopedEnv unset("PELMORA_STANDIN_DIR", std::nullopt);
  StandIns standins(home.Sub(".standins"), /*export_env=*/false);
  standins.Answer("open", {.out = "from home"});
  auto r = run(consts::Tools().open, {"https://example.test/"},
               std::vector<std::string>{"HOME=" + home.path()});
  EXPECT_EQ(r.out, "from home");
  EXPECT_EQ(standins.Calls(), (std::vector<StandInCall>{{"open", {"https://example.test/"}}}));
}

TEST(StandInFormatTest, AnswersRoundTrip) {
  StandInAnswer a{.args = std::vector<std::string>{"a", "\"b\""},
                  .contains = "c",
                  .out = "o\n",
                  .err = "e",
                  .exit_code = 7,
                  .hang = true,
                  .times = 2};
  StandInAnswer b = standin::DecodeAnswer(standin::EncodeAnswer(a));
  EXPECT_EQ(b.args, a.args);
  EXPECT_EQ(b.contains, "c");
  EXPECT_EQ(b.out, "o\n");
  EXPECT_EQ(b.err, "e");
  EXPECT_EQ(b.exit_code, 7);
  EXPECT_TRUE(b.hang);
  EXPECT_EQ(b.times, 2);
  EXPECT_FALSE(standin::DecodeAnswer(R"({"out":"x"})").args.has_value());
}

}  // namespace
}  // namespace pelmora::testkit
