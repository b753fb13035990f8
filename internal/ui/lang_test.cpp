#include "internal/ui/lang.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/consts/consts.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::ui {
namespace {

using testkit::StandInAnswer;
using testkit::StandInCall;

const std::vector<std::string> kDefaultsArgs = {"read", "-g", "AppleLanguages"};

TEST(FirstAppleLanguageTest, Cases) {
  struct Case {
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"(\n    \"ko-KR\",\n    \"en-KR\"\n)\n", "ko-KR"},
      {"(\n    \"en-KR\"\n)", "en-KR"},
      {"(\n    en,\n    ko\n)\n", "en"},
      {"  ( \"ko\" , \"en\" )", "ko"},
      {"\"\"ja\"\"\n", "ja"},
      {"", ""},
      {"(\n)\n", ")"},  // an empty list leaves its closing parenthesis
      {"(\n  \"\",\n  \"ko\"\n)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstAppleLanguage(c.output), c.want) << c.output;
}

class DetectLangTest : public ::testing::Test {
 protected:
  Lang detect(const std::map<std::string, std::string>& env, std::string_view goos = "darwin",
              base::Duration limit = {}) {
    auto getenv = [&env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return DetectLang(goos, getenv, consts::Tools(), limit);
  }

  testkit::TempDir tmp_;
  testkit::StandIns standins_{tmp_.Sub("standins")};
};

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* defaults_out;  // nullptr: defaults fails (exit 1, as with no preference set)
  const char* want;
  bool asks_defaults = true;
};

TEST_F(DetectLangTest, Rules) {
  const char* korean = "(\n    \"ko-KR\",\n    \"en-KR\"\n)\n";
  const char* english = "(\n    \"en-KR\",\n    \"ko-KR\"\n)\n";
  const Case cases[] = {
      {"forced en on a Korean system", {{"PELMORA_UPDATER_LANG", "en"}}, korean, "en", false},
      {"forced ko",
       {{"PELMORA_UPDATER_LANG", "ko"}, {"LANG", "en_US.UTF-8"}},
       english,
       "ko",
       false},
      {"upper-case KO is ignored", {{"PELMORA_UPDATER_LANG", "KO"}}, english, "en"},
      {"other text is ignored", {{"PELMORA_UPDATER_LANG", "ko_KR"}}, english, "en"},
      {"Korean for Korea", {}, korean, "ko"},
      {"English for Korea beats LANG", {{"LANG", "ko_KR.UTF-8"}}, english, "en"},
      {"case does not matter", {}, "(\n    KO\n)", "ko"},
      {"defaults fails, LC_MESSAGES wins over LANG",
       {{"LC_ALL", ""}, {"LC_MESSAGES", "ko_KR.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       nullptr,
       "ko"},
      {"LC_ALL first", {{"LC_ALL", "en_US"}, {"LC_MESSAGES", "ko_KR"}}, nullptr, "en"},
      {"LANG last", {{"LANG", "Ko"}}, nullptr, "ko"},
      {"defaults prints no entry", {{"LANG", "ko_KR"}}, "", "ko"},
      {"nothing at all", {}, nullptr, "en"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::StandIns standins(dir.path());
    if (c.defaults_out) {
      standins.Answer("defaults", {.out = c.defaults_out});
    } else {
      standins.Answer("defaults", {.err = "Domain NSGlobalDomain does not exist", .exit_code = 1});
    }
    EXPECT_EQ(detect(c.env), c.want) << c.name;
    std::vector<StandInCall> want_calls;
    if (c.asks_defaults) want_calls.push_back({"defaults", kDefaultsArgs});
    EXPECT_EQ(standins.Calls(), want_calls) << c.name;
  }
}

TEST_F(DetectLangTest, AHungDefaultsIsGivenUpAfterTheLimit) {
  standins_.Answer("defaults", {.out = "(\n  \"en\"\n)", .hang = true});
  // The limit leaves a stand-in time to start and record its call on a slow machine.
  EXPECT_EQ(detect({{"LANG", "ko_KR.UTF-8"}}, "darwin", std::chrono::seconds(2)), "ko");
  EXPECT_EQ(standins_.Calls("defaults").size(), 1u);
}

TEST_F(DetectLangTest, OtherSystemsNeverAskDefaults) {
  standins_.Answer("defaults", {.out = "(\n  \"ko\"\n)"});
  EXPECT_EQ(detect({}, "linux"), "en");
  EXPECT_TRUE(standins_.Calls().empty());
}

TEST_F(DetectLangTest, AMissingDefaultsProgramMovesOnToTheEnvironment) {
  consts::SystemTools tools = consts::SystemTools::Under(tmp_.Sub("nothing-here"));
  auto getenv = [](const std::string& n) { return n == "LANG" ? "ko_KR" : ""; };
  EXPECT_EQ(DetectLang("darwin", getenv, tools), "ko");
}

}  // namespace
}  // namespace pelmora::ui
