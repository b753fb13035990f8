// The page's operations as the page calls them: by name, with a JSON list of arguments.
#include "cmd/pelmora-app/bridge.h"

#include <gtest/gtest.h>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/platform.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/base/json.h"
#include "internal/consts/consts.h"
#include "internal/consts/trust.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

TEST(AddressTest, OpenTakesOnlyHttpsOnTheWebDomainAndItsSubdomains) {
  const std::string host = "pelmora.test";
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"https://pelmora.test/a?b=c#d", "https://pelmora.test/a?b=c#d"},
      {"https://app.pelmora.test/x", "https://app.pelmora.test/x"},
      {"HTTPS://pelmora.test", "HTTPS://pelmora.test"},
      {"http://pelmora.test/", std::nullopt},
      {"https://pelmora.test:443/", std::nullopt},
      {"https://pelmora.test:/", std::nullopt},
      {"https://evilpelmora.test/", std::nullopt},
      {"https://pelmora.test.evil/", std::nullopt},
      {"https://PELMORA.test/", std::nullopt},
      {"https://u@pelmora.test/", "https://u@pelmora.test/"},
      {"https://pelmora test/", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(openAddress(c.in, host), c.want) << c.in;
}

TEST(AddressTest, OpenLinkChecksEveryByteAndTheAddressesShape) {
  const std::string host = "pelmora.test";
  const std::string base = "https://pelmora.test/";
  const struct {
    std::string in;
    bool ok;
  } cases[] = {
      {base + std::string(2048 - base.size(), 'a'), true},
      {base + std::string(2049 - base.size(), 'a'), false},
      {"http://pelmora.test/x", false},  // opened like Open: https only
      {"https://pelmora.test/a b", false},
      {"https://pelmora.test/a\"b", false},
      {"https://pelmora.test/\xc3\xa9", false},
      {"https://pelmora.test/\t", false},
      {"mailto:me@pelmora.test", false},
      {"https://u:p@pelmora.test/", false},
      {"https://:443/", false},
      {"https://pelmora.test/ok", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkAddress(c.in, host).has_value(), c.ok)
        << c.in.substr(0, 60) << " " << c.in.size();
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = newDepsAt(TestProcess(home_.path(), "en"), "");
    d_->api = "https://api.pelmora.test/base//";
    d_->open = [this](const std::string& address) -> base::Status {
      opened_.push_back(address);
      return {};
    };
    a_ = newApp(base::Context::Background(), d_, "tok");
    b_ = std::make_unique<Bridge>(a_, bridgeParts{});
  }
  void TearDown() override {
    a_->cancel();
    a_->waitTasks();
  }
  // The call's JSON answer, or "error: " and its text.
  std::string call(std::string_view name, std::string_view args = "[]") {
    auto r = b_->Call(name, args);
    return r ? *r : "error: " + r.error().Text();
  }

  testkit::TempDir home_;
  std::shared_ptr<deps> d_;
  std::shared_ptr<app> a_;
  std::unique_ptr<Bridge> b_;
  std::vector<std::string> opened_;
};

TEST_F(BridgeTest, AnswersAndErrorsOfThePagesOperations) {
  const std::string web = "https://" + std::string(consts::WebHost());
  const std::string big(16384, 'x');
  const struct {
    std::string name, args, want;
  } cases[] = {
      {"Open", R"(["http://x.test/"])", "error: 열 수 없는 주소"},
      {"Open", "[\"" + web + "/a\"]", "null"},
      {"OpenLink", R"(["https://a b"])", "error: 열 수 없는 주소"},
      {"CopyText", R"([""])", "false"},
      {"CopyText", "[\"" + big + "\"]", "false"},  // no clipboard without a window
      {"CopyText", "[\"" + big + "x\"]", "false"},
      {"SetSection", R"(["settings"])", "null"},
      {"SetSection", R"(["Settings"])", "error: 모르는 칸"},
      {"SetSection", R"(["home"])", "error: 모르는 칸"},
      {"SetTheme", R"(["Dark"])", "error: 모르는 밝기"},
      {"SetTheme", R"(["dark"])", "null"},
      {"SetHead", R"(["Claude"])", "error: bad"},
      {"SetHead", R"(["codex"])", "null"},
      {"TerminalHistory", "[]", R"("[]")"},
      {"TerminalNoticeSeen", "[]", "false"},
      {"NotifyState", "[]", R"("unknown")"},
      {"TakeOpenChat", "[]", R"("")"},
      {"Unpair", "[]", "false"},
      {"QuickWatch", "[]", "false"},
      {"Chats", "[]", "error: unavailable"},
      {"SetGrant", R"(["terminal",true])", "error: computer control is not in this build"},
      {"ZoomBy", "[2]", "error: 모르는 확대 방향"},
      {"ZoomBy", "[1]", "1.1"},
      {"ZoomNow", "[]", "1.1"},
      {"SetSection", "[1]", "error: bad arguments"},
      {"SetSection", "{}", "error: bad arguments"},
      {"Nope", "[]", "error: unknown operation Nope"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.name, c.args), c.want) << c.name << c.args.substr(0, 40);
  EXPECT_EQ(opened_, (std::vector<std::string>{web + "/a"}));
  EXPECT_EQ(testkit::ReadText(d_->dir() + "/window.json"),
            R"({"head":"codex","theme":"dark","zoom":1.1})");

  EXPECT_EQ(call("MarkTerminalNoticeSeen"), "null");
  EXPECT_EQ(testkit::ReadText(d_->dir() + "/terminal-notice-seen"), "seen");
  EXPECT_EQ(testkit::ModeOf(d_->dir() + "/terminal-notice-seen"), 0600u);
  EXPECT_EQ(call("TerminalNoticeSeen"), "true");
}

TEST_F(BridgeTest, TheNotificationSettingsPassTheRealOpenersGuard) {
  testkit::StandIns standins(home_.Sub("standins"));
  const auto tools = d_->tools;
  d_->open = [tools](const std::string& address) { return openBrowser("darwin", tools, address); };
  d_->goos = "darwin";
  EXPECT_EQ(call("OpenNotifySettings"), "null");
  EXPECT_EQ(
      call("Open", R"(["x-apple.systempreferences:com.apple.Notifications-Settings.extension"])"),
      "error: 열 수 없는 주소");
  auto calls = standins.Calls("open");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{std::string(kNotifySettings)});

  standins.Answer("open", {.err = "no settings", .exit_code = 1});
  EXPECT_EQ(call("OpenNotifySettings"), "error: open: exit status 1");
}

TEST_F(BridgeTest, HelloHasEveryMemberInOrder) {
  testkit::WriteText(
      d_->dir() + "/window.json",
      R"({"models":{"claude":"opus","codex":"bad model","x":"y"},"theme":"system"})");
  auto r = b_->Call("Hello", "[]");
  ASSERT_TRUE(r);
  auto doc = base::json::Document::Parse(*r);
  ASSERT_TRUE(doc);
  std::string hello(*doc->Root().String());
  EXPECT_EQ(hello, R"({"chatHead":"pelmora","chatModels":{},"desktop":null,)"
                   R"("devices":null,"email":"","engines":["claude","codex"],"lang":"en",)"
                   R"("mcpUrl":"https://api.pelmora.test/base/mcp","online":false,"os":")" +
                       d_->goos + R"(","section":"computer","theme":"system","version":")" +
                       std::string(consts::kVersion) + R"("})");
}

}  // namespace
}  // namespace pelmora::cmd
