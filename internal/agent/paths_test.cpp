#include "internal/agent/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/instructions.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

constexpr std::string_view kURL = "https://api.pelmora.test/mcp/abc";

TEST(PathsTest, LayoutUnderTheAppFolder) {
  Paths p = NewPaths("/home/me/Library/Application Support/Pelmora/App");
  const std::string root = "/home/me/Library/Application Support/Pelmora/App/engines";
  EXPECT_EQ(p.Root, root);
  EXPECT_EQ(p.Claude, root + "/claude");
  EXPECT_EQ(p.Codex, root + "/codex");
  EXPECT_EQ(p.Work, root + "/work");
  EXPECT_EQ(p.Prompt, root + "/prompts/claude.md");
  EXPECT_EQ(p.MCP, root + "/mcp.json");
  EXPECT_EQ(p.promptsDir(), root + "/prompts");

  Paths old = layout("/app");
  EXPECT_EQ(old.Root, "/app");
  EXPECT_EQ(old.Claude, "/app/claude");
  EXPECT_EQ(old.Prompt, "/app/prompts/claude.md");
  EXPECT_EQ(old.MCP, "/app/mcp.json");
}

TEST(PathsTest, RunInstructionsAreEightKoreanParagraphs) {
  std::string_view t = kRunInstructions;
  EXPECT_EQ(t.size(), 1560u);
  EXPECT_TRUE(t.ends_with(".\n"));
  EXPECT_FALSE(t.ends_with("\n\n"));
  std::vector<std::string_view> paragraphs;
  for (std::string_view rest = t.substr(0, t.size() - 1);;) {
    auto gap = rest.find("\n\n");
    paragraphs.push_back(rest.substr(0, gap));
    if (gap == std::string_view::npos) break;
    rest.remove_prefix(gap + 2);
  }
  ASSERT_EQ(paragraphs.size(), 8u);
  for (auto p : paragraphs) {
    EXPECT_FALSE(p.empty());
    EXPECT_EQ(p.find('\n'), std::string_view::npos) << p;
  }
  // The tools each point names, in the order of the points.
  const char* tools[] = {"Pelmora",
                         "",
                         "ref",
                         "chrome_select_browser",
                         "get_windows_and_tabs",
                         "chrome_switch_tab",
                         "desktop_snapshot",
                         "pelmora_app"};
  for (size_t i = 0; i < 8; ++i) EXPECT_THAT(std::string(paragraphs[i]), HasSubstr(tools[i]));
}

TEST(PathsTest, EnsureMakesPrivateFoldersAndBothFiles) {
  testkit::TempDir t;
  testkit::ScopedUmask open_mask(0);  // modes must not depend on the mask
  Paths p = NewPaths(t.Sub("app"));
  ASSERT_TRUE(p.Ensure(kURL));
  for (const auto& dir : {t.Sub("app"), p.Root, p.Claude, p.Codex, p.Work, p.promptsDir()}) {
    EXPECT_EQ(testkit::ModeOf(dir), 0700) << dir;
  }
  EXPECT_EQ(testkit::ReadText(p.Prompt), std::string(kRunInstructions));
  EXPECT_EQ(
      testkit::ReadText(p.MCP),
      R"({"mcpServers":{"pelmora":{"headers":{"Authorization":"Bearer ${PELMORA_RUN_TOKEN}"},)"
      R"("type":"http","url":"https://api.pelmora.test/mcp/abc"}}})");
  EXPECT_EQ(testkit::ModeOf(p.Prompt), 0600);
  EXPECT_EQ(testkit::ModeOf(p.MCP), 0600);
  EXPECT_THAT(testkit::ListDir(p.Root),
              ElementsAre("claude", "codex", "mcp.json", "prompts", "work"));
  EXPECT_THAT(testkit::ListDir(p.promptsDir()), ElementsAre("claude.md"));
}

TEST(PathsTest, EnsureRewritesOnlyWhatChanged) {
  testkit::TempDir t;
  Paths p = NewPaths(t.path());
  ASSERT_TRUE(p.Ensure(kURL));
  ino_t prompt = InodeOf(p.Prompt), mcp = InodeOf(p.MCP);

  // The same address: both files are only read.
  ASSERT_TRUE(p.Ensure(kURL));
  EXPECT_EQ(InodeOf(p.Prompt), prompt);
  EXPECT_EQ(InodeOf(p.MCP), mcp);

  // Another address: mcp.json replaced, claude.md untouched.
  ASSERT_TRUE(p.Ensure("http://127.0.0.1:9/mcp"));
  EXPECT_EQ(InodeOf(p.Prompt), prompt);
  EXPECT_NE(InodeOf(p.MCP), mcp);
  EXPECT_THAT(*testkit::ReadText(p.MCP), HasSubstr(R"("url":"http://127.0.0.1:9/mcp")"));

  // A changed or loosened file is put right, and ends private.
  testkit::WriteText(p.Prompt, "edited", 0644);
  ASSERT_TRUE(p.Ensure(kURL));
  EXPECT_EQ(testkit::ReadText(p.Prompt), std::string(kRunInstructions));
  EXPECT_EQ(testkit::ModeOf(p.Prompt), 0600);
  EXPECT_THAT(testkit::ListDir(p.promptsDir()), ElementsAre("claude.md"));
}

TEST(PathsTest, McpJsonEscapesAsTheAppWritesJson) {
  EXPECT_EQ(
      mcpJSON("https://x.test/mcp?a=1&b=<2>"),
      R"({"mcpServers":{"pelmora":{"headers":{"Authorization":"Bearer ${PELMORA_RUN_TOKEN}"},)"
      R"("type":"http","url":"https://x.test/mcp?a=1\u0026b=\u003c2\u003e"}}})");
  EXPECT_FALSE(mcpJSON("").ends_with("\n"));
}

TEST(PathsTest, EnsureReportsWhatItCannotMake) {
  testkit::TempDir t;
  testkit::WriteText(t.Sub("app/engines"), "a file in the way");
  EXPECT_FALSE(NewPaths(t.Sub("app")).Ensure(kURL));

  // A folder where the tool-server file belongs.
  Paths p = NewPaths(t.Sub("other"));
  testkit::MakeDir(p.MCP);
  auto r = p.Ensure(kURL);
  ASSERT_FALSE(r);
  EXPECT_THAT(testkit::ListDir(p.Root),
              ElementsAre("claude", "codex", "mcp.json", "prompts", "work"));
}

TEST(PathsTest, WriteIfChangedAcceptsATargetAnotherTaskJustWrote) {
  testkit::TempDir t;
  const std::string target = t.Sub("f.json");
  testkit::WriteText(target, "old", 0600);
  std::vector<std::string> temps;

  // The move fails, but meanwhile someone wrote the same bytes.
  auto raced = writeIfChanged(target, "new", [&](const std::string& from, const std::string&) {
    temps.push_back(from);
    testkit::WriteText(target, "new", 0600);
    return base::Status(base::Fail("rename: busy"));
  });
  EXPECT_TRUE(raced) << base::ErrorText(raced);
  EXPECT_EQ(testkit::ReadText(target), "new");

  // The move fails and the target holds something else: the error, and no temporary file left.
  auto failed = writeIfChanged(target, "newer", [&](const std::string& from, const std::string&) {
    temps.push_back(from);
    return base::Status(base::Fail("rename: busy"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rename: busy");
  EXPECT_EQ(testkit::ReadText(target), "new");
  EXPECT_THAT(testkit::ListDir(t.path()), ElementsAre("f.json"));

  ASSERT_EQ(temps.size(), 2u);
  for (const auto& tmp : temps) EXPECT_THAT(tmp, MatchesRegex(t.path() + "/\\.f\\.json\\..+"));
  EXPECT_NE(temps[0], temps[1]);
}

TEST(PathsTest, WriteRunPromptHoldsInstructionsEmptyLineAndMemo) {
  testkit::TempDir t;
  Paths p = NewPaths(t.path());
  ASSERT_TRUE(p.EnsureDirs());
  std::string fixed(kRunInstructions);
  fixed.pop_back();
  for (std::string memo : {"내 메모", "memo ending in a line feed\n", ""}) {
    RunPrompt r = writeRunPrompt(memo, tempFile, p);
    ASSERT_TRUE(r.Err) << base::ErrorText(r.Err);
    EXPECT_THAT(r.Path, MatchesRegex(p.promptsDir() + "/run-[A-Za-z0-9_-]+\\.md"));
    EXPECT_EQ(testkit::ReadText(r.Path), fixed + "\n\n" + memo);
    EXPECT_EQ(testkit::ModeOf(r.Path), 0600);
    EXPECT_TRUE(removeRunPrompt(r.Path));
  }
}

TEST(PathsTest, WriteRunPromptAnswersThePathOfAFileItCouldNotWrite) {
  testkit::TempDir t;
  Paths p = NewPaths(t.path());
  ASSERT_TRUE(p.EnsureDirs());
  // A maker that hands over a descriptor open for reading only: the write fails.
  auto readOnly = [](const std::string& dir, std::string_view) -> base::Result<TempFile> {
    std::string path = dir + "/run-ro.md";
    testkit::WriteText(path, "", 0600);
    return TempFile{.Path = path, .Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  };
  RunPrompt r = writeRunPrompt("memo", readOnly, p);
  EXPECT_EQ(r.Path, p.promptsDir() + "/run-ro.md");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(errnoText(r.Err.error()), "bad file descriptor");

  // A maker that fails: no path.
  RunPrompt none = writeRunPrompt(
      "memo",
      [](const std::string&, std::string_view) -> base::Result<TempFile> {
        return base::Fail(osError(ENOSPC, "open", "/x"));
      },
      p);
  EXPECT_EQ(none.Path, "");
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(errnoText(none.Err.error()), "no space left on device");

  // The standard maker with the prompts folder gone.
  Paths gone = NewPaths(t.Sub("nowhere"));
  RunPrompt missing = writeRunPrompt("memo", tempFile, gone);
  EXPECT_EQ(missing.Path, "");
  ASSERT_FALSE(missing.Err);
  EXPECT_EQ(errnoText(missing.Err.error()), "no such file or directory");
}

TEST(PathsTest, RemoveRunPrompt) {
  testkit::TempDir t;
  EXPECT_TRUE(removeRunPrompt(t.Sub("run-none.md")));

  testkit::WriteText(t.Sub("run-a.md"), "x", 0600);
  EXPECT_TRUE(removeRunPrompt(t.Sub("run-a.md")));
  EXPECT_FALSE(testkit::PathExists(t.Sub("run-a.md")));

  // Something that cannot go: five attempts, then the last error.
  testkit::WriteText(t.Sub("run-b.md/inside"), "x", 0600);
  auto r = removeRunPrompt(t.Sub("run-b.md"), 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(errnoText(r.error()), "directory not empty");
}

TEST(PathsTest, SweepRemovesOnlyRunFiles) {
  testkit::TempDir t;
  Paths p = NewPaths(t.path());
  EXPECT_TRUE(p.SweepRunPrompts());  // no prompts folder yet
  ASSERT_TRUE(p.Ensure(kURL));
  const std::string dir = p.promptsDir();
  for (const char* name :
       {"run-1.md", "run-.md", "run-abc-def.md", "run-2.txt", "xrun-3.md", "run-4.md.bak",
        "RUN-5.md", "notes.md", "run-6.json", "run-7.json.bak", "mcp.json"}) {
    testkit::WriteText(dir + "/" + name, "x", 0600);
  }
  testkit::MakeDir(dir + "/run-folder.md");
  testkit::MakeDir(dir + "/run-folder.json");
  testkit::WriteText(t.Sub("elsewhere.md"), "keep", 0600);
  testkit::MakeSymlink(t.Sub("elsewhere.md"), dir + "/run-link.md");

  EXPECT_TRUE(p.SweepRunPrompts());
  EXPECT_THAT(testkit::ListDir(dir), ElementsAre("RUN-5.md", "claude.md", "mcp.json", "notes.md",
                                                 "run-2.txt", "run-4.md.bak", "run-7.json.bak",
                                                 "run-folder.json", "run-folder.md", "xrun-3.md"));
  EXPECT_EQ(testkit::ReadText(t.Sub("elsewhere.md")), "keep");  // the link went, not its target
  EXPECT_EQ(testkit::ReadText(p.MCP), mcpJSON(kURL));           // the shared file stays
}

TEST(PathsTest, WriteRunMCPHoldsExactlyTheBytesOfMcpJSON) {
  testkit::TempDir t;
  Paths p = NewPaths(t.path());
  ASSERT_TRUE(p.EnsureDirs());
  const std::string url = "https://svc.example/mcp/run?a=1&b=2";
  RunPrompt a = writeRunMCP(url, tempFile, p);
  RunPrompt b = writeRunMCP(url, tempFile, p);
  ASSERT_TRUE(a.Err) << a.Err.error().Text();
  ASSERT_TRUE(b.Err);
  EXPECT_NE(a.Path, b.Path);
  EXPECT_THAT(a.Path, MatchesRegex(p.promptsDir() + "/run-[A-Za-z0-9_-]{22}\\.json"));
  EXPECT_EQ(testkit::ReadText(a.Path), mcpJSON(url));
  EXPECT_EQ(testkit::ModeOf(a.Path), 0600);

  // A maker that fails: no path.
  RunPrompt none = writeRunMCP(
      url,
      [](const std::string&, std::string_view) -> base::Result<TempFile> {
        return base::Fail(osError(EACCES, "open", "/x"));
      },
      p);
  EXPECT_EQ(none.Path, "");
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(errnoText(none.Err.error()), "permission denied");
}

TEST(PathsTest, SweepGoesOnPastFailuresAndAnswersOnlyTheErrorText) {
  testkit::TempDir t;
  const std::string dir = t.Sub("prompts");
  testkit::WriteText(dir + "/run-1.md", "x", 0600);
  testkit::WriteText(dir + "/run-3.md", "x", 0600);

  // The listing broke off after two entries.
  auto partial = [](const std::string&) {
    return dirListing{.Entries = {{.Name = "run-1.md"}, {.Name = "run-3.md"}},
                      .Err = osError(EIO, "readdirent", "/secret/path")};
  };
  auto r = sweepRunPrompts(dir, partial, 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "input/output error");
  EXPECT_TRUE(testkit::ListDir(dir).empty());

  // A removal that fails replaces the listing error, and the others still go.
  testkit::WriteText(dir + "/run-1.md", "x", 0600);
  testkit::WriteText(dir + "/run-2.md/inside", "x", 0600);
  testkit::WriteText(dir + "/run-3.md", "x", 0600);
  auto lying = [](const std::string&) {
    return dirListing{.Entries = {{.Name = "run-1.md"}, {.Name = "run-2.md"}, {.Name = "run-3.md"}},
                      .Err = osError(EIO, "readdirent", "/secret/path")};
  };
  r = sweepRunPrompts(dir, lying, 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "directory not empty");
  EXPECT_THAT(testkit::ListDir(dir), ElementsAre("run-2.md"));

  // A prompts folder that is not a folder.
  testkit::WriteText(t.Sub("file"), "x", 0600);
  r = sweepRunPrompts(t.Sub("file"), readDir, 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not a directory");
}

TEST(PathsTest, ErrnoTextNeverHoldsAPath) {
  EXPECT_EQ(errnoText(osError(EACCES, "open", "/Users/me/secret")), "permission denied");
  EXPECT_EQ(osError(EACCES, "open", "/Users/me/secret").Text(),
            "open /Users/me/secret: permission denied");
  EXPECT_EQ(errnoText(base::Error::Wrap(osError(ENOENT, "open", "/p"), "앱 폴더")),
            "no such file or directory");
  EXPECT_EQ(errnoText(base::Error("open /p: permission denied")), "other");
  EXPECT_THAT(errnoText(osError(100000, "open", "/p")), Not(HasSubstr("/p")));
}

}  // namespace
}  // namespace pelmora::agent
