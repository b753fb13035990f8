#include "cmd/pelmora-app/window/winfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "internal/appchat/manager.h"
#include "internal/base/json.h"
#include "internal/proc/proc.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ZoomTest, MinimumSizesAtTheSteps) {
  const struct {
    double z;
    winSize want;
  } cases[] = {{0.8, {576, 416}}, {0.9, {648, 468}},  {1.0, {720, 520}},
               {1.1, {792, 572}}, {1.25, {900, 650}}, {1.5, {1080, 780}}};
  for (const auto& c : cases) EXPECT_EQ(zoomMin(c.z), c.want) << c.z;
}

TEST(ZoomTest, SavedFactorsSnapToTheNearestStepSmallerOnATie) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double saved, want;
  } cases[] = {{1.2, 1.25}, {2, 1.5}, {1.05, 1.0}, {1.375, 1.25},     {0.85, 0.8}, {0.1, 0.8},
               {0, 1},      {-1, 1},  {inf, 1},    {std::nan(""), 1}, {1.1, 1.1},  {1.25, 1.25}};
  for (const auto& c : cases) EXPECT_EQ(zoomSnap(c.saved), c.want) << c.saved;
}

TEST(ZoomTest, StepsWalkTheTableAndStopAtItsEnds) {
  std::vector<double> in, out;
  double z = 1;
  for (int i = 0; i < 4; ++i) in.push_back(z = zoomStep(+1, z));
  z = 1;
  for (int i = 0; i < 3; ++i) out.push_back(z = zoomStep(-1, z));
  EXPECT_EQ(in, (std::vector<double>{1.1, 1.25, 1.5, 1.5}));
  EXPECT_EQ(out, (std::vector<double>{0.9, 0.8, 0.8}));
  const struct {
    int step;
    double current, want;
  } cases[] = {
      {0, 1.5, 1},    {0, 0.8, 1},        {+1, 0, 1.1}, {-1, -3, 0.9},  {+1, 1.2, 1.25},
      {-1, 1.2, 1.1}, {-1, 1.1000001, 1}, {+1, 3, 1.5}, {-1, 0.5, 0.8}, {+1, std::nan(""), 1.1}};
  for (const auto& c : cases) {
    EXPECT_EQ(zoomStep(c.step, c.current), c.want) << c.step << " from " << c.current;
  }
}

TEST(ZoomTest, FittingLowersOnlyFactorsAboveOneOnSmallScreens) {
  const struct {
    int w, h;
    double z, want;
  } cases[] = {
      {1000, 700, 1.5, 1.25},  // 900x650 fits, 1080x780 does not
      {1920, 1080, 1.5, 1.5}, {1080, 780, 1.5, 1.5}, {1079, 780, 1.5, 1.25},
      {800, 600, 1.5, 1.1},   {700, 500, 1.5, 1},    {700, 500, 0.8, 0.8},
      {0, 700, 1.5, 1.5},     {1000, 0, 1.5, 1.5},   {1000, 700, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoomFit(c.w, c.h, c.z), c.want) << c.w << "x" << c.h << " at " << c.z;
  }
}

TEST(ZoomTest, FactorTextIsTheShortestThatReadsBack) {
  EXPECT_EQ(zoomText(0.8), "0.8");
  EXPECT_EQ(zoomText(1), "1");
  EXPECT_EQ(zoomText(1.25), "1.25");
}

class WindowFileTest : public ::testing::Test {
 protected:
  std::string file() const { return windowFile(dir_.path()); }
  std::string text() const { return testkit::ReadText(file()).value_or("<missing>"); }
  testkit::TempDir dir_;
  std::mutex mu_;
};

TEST_F(WindowFileTest, ReadersTakeOnlyTheirOwnWellTypedMember) {
  const struct {
    std::string file;
    double zoom;
    std::string theme, head;
  } cases[] = {
      {"", 1, "", ""},
      {"<missing>", 1, "", ""},
      {"not json", 1, "", ""},
      {"[1.5]", 1, "", ""},
      {R"({"zoom":1.2,"theme":"dark","head":"codex"})", 1.25, "dark", "codex"},
      {R"({"zoom":"1.5","theme":1,"head":null})", 1, "", ""},
      {R"({"zoom":0,"theme":"Dark"})", 1, "Dark", ""},
      {R"({"zoom":-2})", 1, "", ""},
      {R"({"zoom":2,"extra":{"a":[1,2]}})", 1.5, "", ""},
  };
  for (const auto& c : cases) {
    if (c.file == "<missing>") {
      (void)::unlink(file().c_str());
    } else {
      testkit::WriteText(file(), c.file);
    }
    EXPECT_EQ(savedZoom(dir_.path()), c.zoom) << c.file;
    EXPECT_EQ(savedTheme(dir_.path()), c.theme) << c.file;
    EXPECT_EQ(savedHead(dir_.path()), c.head) << c.file;
  }
}

TEST_F(WindowFileTest, WritingOneMemberKeepsEveryOtherAsItStood) {
  // Numbers beyond 64 bits (the writer's form of 1e20 among them) keep their digits too.
  testkit::WriteText(file(),
                     R"({"zoom":1.1, "models":{"claude":"opus"},"zz":[1, 2.50,"x"],"head":"codex",)"
                     R"("aa":{"deep":{"k":null}},"big":[100000000000000000000, -1e19]})",
                     0644);
  ASSERT_TRUE(setTheme(mu_, dir_.path(), "system"));
  EXPECT_EQ(text(), R"({"aa":{"deep":{"k":null}},"big":[100000000000000000000, -1e19],)"
                    R"("head":"codex","models":{"claude":"opus"},)"
                    R"("theme":"system","zoom":1.1,"zz":[1, 2.50,"x"]})");
  EXPECT_EQ(testkit::ModeOf(file()), 0600);
  EXPECT_FALSE(testkit::PathExists(file() + ".tmp"));
}

TEST_F(WindowFileTest, AFileThatDoesNotParseIsStartedAfresh) {
  for (std::string bad : {"{\"zoom\":", "[]", "\"x\"", ""}) {
    testkit::WriteText(file(), bad);
    ASSERT_TRUE(saveWindow(mu_, dir_.path(), "zoom", "1.25"));
    EXPECT_EQ(text(), R"({"zoom":1.25})") << bad;
  }
}

// A file that is there but is not one JSON object (cut short, binary, empty) is said once,
// with its name; a missing or well-formed one is not.
TEST_F(WindowFileTest, ADamagedFileIsNamed) {
  const struct {
    std::string file;
    bool said;
  } cases[] = {
      {"<missing>", false},
      {R"({"zoom":1.25})", false},
      {R"({"zoom":1.25,"the)", true},
      {std::string("\x00\xff\x13PK\x03\x04", 7), true},
      {"", true},
      {"[1.5]", true},
  };
  for (const auto& c : cases) {
    if (c.file == "<missing>") {
      (void)::unlink(file().c_str());
    } else {
      testkit::WriteText(file(), c.file);
    }
    auto line = windowFileTrouble(dir_.path());
    ASSERT_EQ(line.has_value(), c.said) << c.file;
    if (line) {
      EXPECT_TRUE(line->starts_with("창 설정 파일을 못 읽음: ")) << *line;
      EXPECT_NE(line->find(file()), std::string::npos) << *line;
    }
  }
}

TEST_F(WindowFileTest, MakesAMissingFolderPrivate) {
  const std::string dir = dir_.Sub("app/deeper");
  ASSERT_TRUE(setChatHead(mu_, dir, "pelmora"));
  EXPECT_EQ(testkit::ModeOf(dir), 0700);
  EXPECT_EQ(testkit::ReadText(windowFile(dir)), R"({"head":"pelmora"})");
  // A folder that cannot be made is the error.
  testkit::WriteText(dir_.Sub("file"), "x");
  EXPECT_FALSE(saveWindow(mu_, dir_.Sub("file/sub"), "zoom", "1"));
}

TEST_F(WindowFileTest, ThemesAndHeadsOutsideTheirListsWriteNothing) {
  const struct {
    std::string value;
    bool themeOK, headOK;
  } cases[] = {{"light", true, false},   {"dark", true, false},  {"system", true, false},
               {"Dark", false, false},   {"", false, false},     {"pelmora", false, true},
               {"claude", false, true},  {"codex", false, true}, {"Claude", false, false},
               {"gemini", false, false}, {"dark ", false, false}};
  for (const auto& c : cases) {
    (void)::unlink(file().c_str());
    auto th = setTheme(mu_, dir_.path(), c.value);
    EXPECT_EQ(th.has_value(), c.themeOK) << c.value;
    if (!th) {
      EXPECT_EQ(th.error().Text(), "모르는 밝기");
    }
    auto hd = setChatHead(mu_, dir_.path(), c.value);
    EXPECT_EQ(hd.has_value(), c.headOK) << c.value;
    if (!hd) {
      EXPECT_TRUE(base::Is(hd.error(), appchat::kBad)) << c.value;
      EXPECT_EQ(hd.error().Text(), "bad");
    }
    if (!c.themeOK && !c.headOK) {
      EXPECT_FALSE(testkit::PathExists(file())) << c.value;
    }
  }
}

TEST_F(WindowFileTest, ChatHeadFallsBackToTheNewestChatThenToTheService) {
  using engines = std::vector<std::string>;
  const struct {
    std::string file;
    std::optional<engines> chats;  // none: no chat side
    std::string want;
  } cases[] = {
      {R"({"head":"codex"})", engines{"claude"}, "codex"},
      {R"({"head":"pelmora"})", engines{"codex"}, "pelmora"},
      {R"({"head":"Codex"})", engines{"codex", "claude"}, "codex"},
      {R"({"head":"x"})", engines{"other"}, "claude"},
      {"{}", engines{}, "pelmora"},
      {"{}", std::nullopt, "pelmora"},
  };
  for (const auto& c : cases) {
    testkit::WriteText(file(), c.file);
    std::function<engines()> list;
    if (c.chats) list = [&] { return *c.chats; };
    EXPECT_EQ(chatHead(dir_.path(), list), c.want) << c.file;
  }
}

TEST_F(WindowFileTest, TwoWritersAtOnceKeepBothMembers) {
  for (int round = 0; round < 50; ++round) {
    (void)::unlink(file().c_str());
    std::thread a([&] { ASSERT_TRUE(setTheme(mu_, dir_.path(), "dark")); });
    std::thread b([&] { ASSERT_TRUE(saveWindow(mu_, dir_.path(), "zoom", "1.5")); });
    a.join();
    b.join();
    ASSERT_EQ(text(), R"({"theme":"dark","zoom":1.5})") << round;
  }
}

// Run as a child by the next test: saves one member after the other until it is killed.
TEST(WindowFileSaver, SavesUntilKilled) {
  const char* dir = std::getenv("PELMORA_TEST_SAVER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only as the child of KilledWriterLeavesAWholeFile";
  std::mutex mu;
  for (int i = 0;; ++i) {
    (void)saveWindow(mu, dir, "zoom", i % 2 ? "1.25" : "0.8");
    (void)setTheme(mu, dir, i % 3 ? "dark" : "light");
  }
}

TEST_F(WindowFileTest, AKilledWriterLeavesAFileThatParses) {
  testkit::WriteText(file(), R"({"keep":{"a":"b"}})");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (int round = 0; round < 5; ++round) {
    proc::Spec spec{.path = self, .args = {"--gtest_filter=WindowFileSaver.SavesUntilKilled"}};
    std::vector<std::string> env = {"PELMORA_TEST_SAVER_DIR=" + dir_.path()};
    spec.env = env;
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto child = proc::Child::Start(spec);
    ASSERT_TRUE(child) << child.error().Text();
    // Let it save a while, reading between its writes, then kill it mid-stream.
    int seen = 0;
    ASSERT_TRUE(testkit::Eventually([&] {
      auto t = testkit::ReadText(file());
      EXPECT_TRUE(t && base::json::Document::Parse(*t)) << (t ? *t : "<missing>");
      if (t && t->find("\"theme\"") != std::string::npos) ++seen;
      return seen > 20;
    }));
    (*child)->Signal(SIGKILL);
    (void)(*child)->Wait();
    auto t = testkit::ReadText(file());
    ASSERT_TRUE(t);
    auto doc = base::json::Document::Parse(*t);
    ASSERT_TRUE(doc) << *t;
    EXPECT_EQ(doc->Root().Member("keep")->Text(), R"({"a":"b"})");
  }
}

}  // namespace
}  // namespace pelmora::cmd
