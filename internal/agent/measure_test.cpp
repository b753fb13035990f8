// Measuring the engines on stand-ins: every row the status checker gives, the Codex model list
// and its cache.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/agent/checker.h"
#include "internal/agent/checker_fixture.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using testing::CheckerHome;
using ::testing::ElementsAre;
using testing::EnvOf;
using testing::FalseRow;
using ::testing::IsEmpty;
using testing::ModelServer;
using testing::NullRow;
using testing::Reply;
using testing::Server;
using testing::TrueRow;
using testkit::EngineAnswer;
using testkit::EngineLine;

using Strings = std::vector<std::string>;
const base::Context bg = base::Context::Background();
// A status command's limit: one that hangs is over in a moment, one that answers has ample time
// on a loaded machine.
constexpr base::Duration kStatusLimit = 3s;

EngineAnswer Says(Strings args, std::string out, int exit = 0) {
  return EngineAnswer{
      .args = std::move(args), .lines = {{.out = std::move(out)}}, .exit_code = exit};
}

void StoreRecord(const Paths& p, std::string_view json) {
  testkit::WriteText(p.Root + "/codex-probe.json", std::string(json), 0600);
}

TEST(MeasureTest, ClaudeRowsFromTheVersionAndTheStatusAnswer) {
  const Row installed = TrueRow("claude_install", "2.2.0");
  struct Case {
    std::string name;
    std::vector<EngineAnswer> rules;
    std::vector<Row> rows;
    bool models;
  } cases[] = {
      {"too old, logged in",
       {Says({"--version"}, "2.1.316 (Claude Code)"),
        Says({"auth", "status"}, R"({"loggedIn":true})")},
       {FalseRow("claude_install", "2.1.316", "too_old"), TrueRow("claude_login")},
       false},
      {"the oldest that passes, logged out by its answer though it ends with 0",
       {Says({"--version"}, "2.1.317 (Claude Code)"),
        Says({"auth", "status"}, R"({"loggedIn":false,"authMethod":"none"})")},
       {TrueRow("claude_install", "2.1.317"), FalseRow("claude_login", "", "logged_out")},
       true},
      {"two parts, plain text and status 0",
       {Says({"--version"}, "2.2 (Claude Code)"), Says({"auth", "status"}, "Logged in")},
       {TrueRow("claude_install", "2.2"), TrueRow("claude_login")},
       true},
      {"plain text and status 1",
       {Says({"auth", "status"}, "Not logged in", 1)},
       {installed, FalseRow("claude_login", "", "logged_out")},
       true},
      {"a version that cannot be read",
       {Says({"--version"}, "Claude Code", 0)},
       {FalseRow("claude_install", "", "not_found"), TrueRow("claude_login")},
       false},
      {"a version command that fails",
       {Says({"--version"}, "2.2.0", 1)},
       {FalseRow("claude_install", "", "not_found"), TrueRow("claude_login")},
       false},
      {"a status that outlives its limit",
       {{.args = Strings{"auth", "status"}, .ignore_sigint = true, .hang = true}},
       {installed, NullRow("claude_login", "unknown")},
       true},
      {"a status ended by a signal",
       {{.args = Strings{"auth", "status"}, .signal = 9}},
       {installed, FalseRow("claude_login", "", "logged_out")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHome h;
    for (const auto& r : c.rules) h.engines.Answer("claude", r);
    h.c.ShortLimit = kStatusLimit;
    Measured m = h.c.MeasureEngine(bg, "claude");
    EXPECT_EQ(m.Rows, c.rows);
    ASSERT_EQ(m.Info.has_value(), c.models);
    if (c.models) {
      EXPECT_EQ(*m.Info, claudeModels());
    }

    auto starts = h.Starts("claude");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].Args, Strings{"--version"});
    EXPECT_EQ(starts[1].Args, (Strings{"auth", "status"}));
    for (const auto& cmd : starts) {
      EXPECT_EQ(cmd.Dir, h.home.Sub("home"));
      EXPECT_EQ(EnvOf(cmd, "CLAUDE_CONFIG_DIR"), h.c.Paths.Claude);
      EXPECT_EQ(EnvOf(cmd, "CODEX_HOME"), std::nullopt);
      EXPECT_EQ(cmd.Input, nullptr);
      EXPECT_EQ(cmd.Stdin, "");
    }
  }
}

TEST(MeasureTest, EnginesThatAreNotThereAndIdsThatAreNoEngine) {
  CheckerHome h;
  h.RemoveEngines();
  Measured claude = h.c.MeasureEngine(bg, "claude");
  EXPECT_THAT(claude.Rows, ElementsAre(FalseRow("claude_install", "", "not_found"),
                                       NullRow("claude_login", "no_cli")));
  EXPECT_FALSE(claude.Info);
  Measured codex = h.c.MeasureEngine(bg, "codex");
  EXPECT_THAT(codex.Rows,
              ElementsAre(FalseRow("codex_install", "", "not_found"),
                          NullRow("codex_login", "no_cli"), NullRow("codex_probe", "no_cli")));
  EXPECT_FALSE(codex.Info);
  EXPECT_THAT(h.engines.Calls("claude"), IsEmpty());
  EXPECT_THAT(h.engines.Calls("codex"), IsEmpty());

  CheckerHome other;
  for (std::string_view id : {"", "Claude", "gemini", "claude_install"}) {
    Measured m = other.c.MeasureEngine(bg, id);
    EXPECT_THAT(m.Rows, IsEmpty()) << id;
    EXPECT_FALSE(m.Info) << id;
  }
  EXPECT_THAT(other.engines.Calls("claude"), IsEmpty());
  EXPECT_THAT(other.engines.Calls("codex"), IsEmpty());
}

TEST(MeasureTest, CodexRowsFromTheVersionTheStatusAndTheSelfTestRecord) {
  const Row installed = TrueRow("codex_install", "0.51.0");
  const Row in = TrueRow("codex_login");
  struct Case {
    std::string name;
    std::vector<EngineAnswer> rules;
    std::string record;
    std::vector<Row> rows;
  } cases[] = {
      {"logged in, never tested", {}, "", {installed, in, NullRow("codex_probe", "not_run")}},
      {"logged out",
       {Says({"login", "status"}, "Not logged in", 1)},
       "",
       {installed, FalseRow("codex_login", "", "logged_out"), NullRow("codex_probe", "not_run")}},
      {"a status that outlives its limit",
       {{.args = Strings{"login", "status"}, .ignore_sigint = true, .hang = true}},
       "",
       {installed, NullRow("codex_login", "unknown"), NullRow("codex_probe", "not_run")}},
      {"passed for this version",
       {},
       R"({"version":"0.51.0","ok":true,"at":"x"})",
       {installed, in, TrueRow("codex_probe", "0.51.0")}},
      {"failed for this version",
       {},
       R"({"version":"0.51.0","ok":false,"reason":"r","at":"x"})",
       {installed, in, FalseRow("codex_probe", "0.51.0", "failed")}},
      {"passed for another version",
       {},
       R"({"version":"0.50.0","ok":true,"at":"x"})",
       {installed, in, NullRow("codex_probe", "version_changed")}},
      {"a version that cannot be read",
       {Says({"--version"}, "codex-cli dev")},
       R"({"version":"","ok":true,"at":"x"})",
       {FalseRow("codex_install", "", "not_found"), in, NullRow("codex_probe", "version_changed")}},
      {"a record that is no record", {}, "[]", {installed, in, NullRow("codex_probe", "not_run")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHome h;
    for (const auto& r : c.rules) h.engines.Answer("codex", r);
    h.engines.Answer("codex", Says({"--version"}, "codex-cli 0.51.0"));
    ASSERT_TRUE(h.c.Paths.EnsureDirs());
    if (!c.record.empty()) StoreRecord(h.c.Paths, c.record);
    h.c.ShortLimit = kStatusLimit;
    EXPECT_EQ(h.c.codexRows(bg), c.rows);

    auto starts = h.Starts("codex");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].Args, Strings{"--version"});
    EXPECT_EQ(starts[1].Args, (Strings{"login", "status"}));
    for (const auto& cmd : starts) {
      EXPECT_EQ(cmd.Dir, h.home.Sub("home"));
      EXPECT_EQ(EnvOf(cmd, "CODEX_HOME"), h.c.Paths.Codex);
      EXPECT_EQ(EnvOf(cmd, "CLAUDE_CONFIG_DIR"), std::nullopt);
    }
  }
}

TEST(MeasureTest, ASelfTestOfThisVersionThatEndedWithoutAVerdictIsUnfinished) {
  CheckerHome h;
  h.engines.Answer("codex", Says({"--version"}, "codex-cli 0.51.0"));
  // Codex runs the self-test's turn but never finishes it.
  h.engines.Answer("codex", {.prefix = {"exec"},
                             .lines = {{.out = R"({"type":"thread.started","thread_id":"t"})"}}});
  ASSERT_TRUE(h.c.Paths.EnsureDirs());
  StoreRecord(h.c.Paths, R"({"version":"0.50.0","ok":true,"at":"x"})");
  EXPECT_EQ(h.c.codexRows(bg)[2], NullRow("codex_probe", "version_changed"));

  ASSERT_TRUE(h.c.Fix(bg, "codex_probe", "https://svc.example/mcp"));
  ASSERT_TRUE(h.c.Probe->Unfinished("0.51.0"));
  EXPECT_EQ(h.c.codexRows(bg)[2], FalseRow("codex_probe", "0.51.0", "unfinished"));
  // The record that stays is for 0.50.0: unfinished only wins over a row that tells nothing.
  ASSERT_EQ(h.c.Probe->Read()->Version, "0.50.0");

  // A stored verdict of this version is no longer unfinished.
  StoreRecord(h.c.Paths, R"({"version":"0.51.0","ok":false,"reason":"r","at":"x"})");
  EXPECT_EQ(h.c.codexRows(bg)[2], FalseRow("codex_probe", "0.51.0", "failed"));
}

// Codex model list entries: ids m00.. with the given count.
std::string Numbered(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format(R"(,{{"id":"m{:02}","displayName":"Model {}"}})", i, i);
  }
  return out;
}

TEST(MeasureTest, CodexModelsFromItsAppServer) {
  CheckerHome h;
  const std::string forty = "가가가가가가가가가가가가가a";  // 13 × 3 + 1 bytes
  const std::string fortyOne = "가가가가가가가가가가가가가ab";
  ASSERT_EQ(forty.size(), 40u);
  h.engines.Answer(
      "codex", ModelServer(R"([{"id":"","model":"gpt-x","displayName":"GPT X","isDefault":true},)"
                           R"({"id":"-bad","displayName":"Bad"},)"
                           R"({"model":"hidden-one","hidden":true},)"
                           R"({"id":"long","displayName":")" +
                           fortyOne +
                           R"("},)"
                           R"({"id":"exact","displayName":")" +
                           forty +
                           R"("},)"
                           R"({"id":"noname","displayName":""},)"
                           R"({"id":"","model":""},)"
                           R"({"id":"x y"})" +
                           Numbered(35) + "]"));
  Measured m = h.c.MeasureEngine(bg, "codex");
  EXPECT_THAT(m.Rows, ElementsAre(TrueRow("codex_install", "0.40.0"), TrueRow("codex_login"),
                                  NullRow("codex_probe", "not_run")));
  ASSERT_TRUE(m.Info);
  std::vector<Model> want = {
      {.ID = "gpt-x", .Name = "GPT X", .IsDefault = true},
      {.ID = "long", .Name = "long"},
      {.ID = "exact", .Name = forty},
      {.ID = "noname", .Name = "noname"},
  };
  for (int i = 0; want.size() < 30; ++i) {
    want.push_back({.ID = fmt::format("m{:02}", i), .Name = fmt::format("Model {}", i)});
  }
  EXPECT_EQ(m.Info->Models, want);
  EXPECT_EQ(m.Info->Models.back().ID, "m25");

  auto servers = h.Calls("codex", "app-server");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].args, Strings{"app-server"});
  EXPECT_EQ(servers[0].dir, h.home.Sub("home"));
  EXPECT_EQ(servers[0].Getenv("CODEX_HOME"), h.c.Paths.Codex);
  Strings sent = testkit::Lines(servers[0].input);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], R"({"id":2,"jsonrpc":"2.0","method":"model/list","params":{}})");
}

TEST(MeasureTest, AModelListThatCannotBeReadGivesNoModelsButTheRowsStand) {
  const struct {
    std::string name;
    EngineAnswer server;
  } cases[] = {
      {"an error reply",
       Server({Reply("initialize", "{}"),
               testing::On("model/list", {R"({"id":${id},"error":{"message":"nope"}})"})})},
      {"an entry of the wrong shape", ModelServer(R"([{"id":"a","hidden":"no"}])")},
      {"a server that dies", Server({{.method = "initialize", .exit_code = 2}})},
      {"a silent server", Server({Reply("initialize", "{}"), {.method = "model/list"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerHome h;
    h.engines.Answer("codex", c.server);
    h.c.ModelsLimit = 2s;  // the silent server waits it out; the others answer well before
    Measured m = h.c.MeasureEngine(bg, "codex");
    EXPECT_EQ(m.Rows[0], TrueRow("codex_install", "0.40.0"));
    EXPECT_EQ(m.Rows[1], TrueRow("codex_login"));
    EXPECT_FALSE(m.Info);
    EXPECT_EQ(h.AppServers(), 1u);
  }

  // An empty list is a list.
  CheckerHome h;
  h.engines.Answer("codex", ModelServer("[]"));
  Measured m = h.c.MeasureEngine(bg, "codex");
  ASSERT_TRUE(m.Info);
  EXPECT_THAT(m.Info->Models, IsEmpty());
}

TEST(MeasureTest, TheModelListIsKeptTenMinutesForOnePathAndVersion) {
  CheckerHome h;
  // The version follows marker files; a second version's server refuses its list.
  h.engines.Answer(
      "codex",
      {.args = Strings{"--version"}, .if_file = "v3", .lines = {{.out = "codex-cli 0.53.0"}}});
  h.engines.Answer(
      "codex",
      {.args = Strings{"--version"}, .if_file = "v2", .lines = {{.out = "codex-cli 0.52.0"}}});
  h.engines.Answer("codex", Says({"--version"}, "codex-cli 0.51.0"));
  EngineAnswer refusing =
      Server({Reply("initialize", "{}"),
              testing::On("model/list", {R"({"id":${id},"error":{"message":"later"}})"})});
  refusing.if_file = "v2";
  h.engines.Answer("codex", refusing);
  EngineAnswer third = ModelServer(R"([{"id":"three"}])");
  third.if_file = "v3";
  h.engines.Answer("codex", third);
  h.engines.Answer("codex", ModelServer(R"([{"id":"one"}])"));
  const std::vector<Model> one = {{.ID = "one", .Name = "one"}};
  auto models = [&] {
    Measured m = h.c.MeasureEngine(bg, "codex");
    return m.Info ? m.Info->Models : std::vector<Model>{{.ID = "none"}};
  };
  auto mark = [&](std::string_view name, bool on) {
    std::string path = h.engines.dir() + "/" + std::string(name);
    if (on) {
      testkit::WriteText(path, "");
    } else {
      std::filesystem::remove(path);
    }
  };

  EXPECT_EQ(models(), one);
  EXPECT_EQ(h.AppServers(), 1u);
  h.clock.Advance(10min - 1s);
  EXPECT_EQ(models(), one);
  EXPECT_EQ(h.AppServers(), 1u) << "the same path and version within 10 minutes";

  // Another version whose reading fails: no models, and the cache is left as it was.
  mark("v2", true);
  EXPECT_EQ(models(), std::vector<Model>{{.ID = "none"}});
  EXPECT_EQ(h.AppServers(), 2u);
  mark("v2", false);
  EXPECT_EQ(models(), one);
  EXPECT_EQ(h.AppServers(), 2u);

  h.clock.Advance(1s);
  EXPECT_EQ(models(), one);
  EXPECT_EQ(h.AppServers(), 3u) << "10 minutes old";

  // An update: a new version reads again.
  mark("v3", true);
  EXPECT_EQ(models(), (std::vector<Model>{{.ID = "three", .Name = "three"}}));
  EXPECT_EQ(h.AppServers(), 4u);
}

TEST(MeasureTest, ACodexThatIsNotReadyEmptiesTheModelList) {
  CheckerHome h;
  h.engines.Answer(
      "codex",
      {.args = Strings{"login", "status"}, .if_file = "slow", .ignore_sigint = true, .hang = true});
  h.engines.Answer("codex", {.args = Strings{"login", "status"}, .if_file = "out", .exit_code = 1});
  h.engines.Answer("codex", ModelServer(R"([{"id":"gpt-x"}])"));
  h.c.ShortLimit = kStatusLimit;
  ASSERT_TRUE(h.c.MeasureEngine(bg, "codex").Info);
  EXPECT_EQ(h.AppServers(), 1u);

  for (std::string marker : {"slow", "out"}) {
    SCOPED_TRACE(marker);
    testkit::WriteText(h.engines.dir() + "/" + marker, "");
    Measured m = h.c.MeasureEngine(bg, "codex");
    EXPECT_EQ(m.Rows[1], marker == "slow" ? NullRow("codex_login", "unknown")
                                          : FalseRow("codex_login", "", "logged_out"));
    EXPECT_FALSE(m.Info);
    std::filesystem::remove(h.engines.dir() + "/" + marker);
    const size_t before = h.AppServers();
    ASSERT_TRUE(h.c.MeasureEngine(bg, "codex").Info);
    EXPECT_EQ(h.AppServers(), before + 1) << "the cache was emptied";
  }
  EXPECT_EQ(h.Starts("codex", "login").size(), 5u);
}

}  // namespace
}  // namespace pelmora::agent
