#include "internal/machineid/machineid.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::machineid {
namespace {

using testkit::StandInCall;

constexpr char kUUID[] = "7D1E6B2A-3C4F-5A60-8B9C-0D1E2F3A4B5C";

// What ioreg prints for the platform expert, shortened.
std::string ioregOutput(std::string_view uuid_line) {
  return std::string(
             R"(+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 (11 ms), retain 36>
    {
      "IOPlatformSerialNumber" = "K7QX4M2PLV"
      "compatible" = <"Mac14,2","AppleARM">
      "IOPolledInterface" = "AppleARMWatchdogTimerHibernateHandler is not serializable"
)") + std::string(uuid_line) +
         R"(
      "model" = <"Mac14,2">
      "manufacturer" = <"Apple Inc.">
    }
)";
}

bool isHexID(const std::string& s, size_t digits) {
  return s.size() == digits && RE2::FullMatch(s, "[0-9a-f]+");
}

TEST(ParseIoregTest, Cases) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blanks around =",
       ioregOutput(R"(      "IOPlatformUUID" = "7D1E6B2A-3C4F-5A60-8B9C-0D1E2F3A4B5C")"), kUUID},
      {"no blanks", ioregOutput(R"("IOPlatformUUID"="7D1E6B2A-3C4F-5A60-8B9C-0D1E2F3A4B5C")"),
       kUUID},
      {"tabs and line breaks", "\"IOPlatformUUID\"\t\n=\n\t\"ABC\"", "ABC"},
      {"value trimmed", R"("IOPlatformUUID" = "  ABC-1 ")", "ABC-1"},
      {"first match wins", "\"IOPlatformUUID\" = \"FIRST\"\n\"IOPlatformUUID\" = \"SECOND\"",
       "FIRST"},
      {"no key", ioregOutput(""), ""},
      {"empty value", R"("IOPlatformUUID" = "")", ""},
      {"key without quotes", "IOPlatformUUID = \"ABC\"", ""},
      {"other key", R"("IOPlatformUUIDs" = "ABC")", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIoreg(c.text), c.want) << c.what;
}

TEST(HashTest, Sha256OfPrefixedText) {
  EXPECT_EQ(Hash("abc"), "43a39d6c98e575fcaa2f6e1fa3e514109b41b1a27de9647412464e0dcb7a4a8a");
  EXPECT_EQ(Hash("install:0123456789abcdef0123456789abcdef"),
            "b39b5ac641e8951135ddb345402cef9367bf32d16cd09581051563d85f3c58f9");
  EXPECT_EQ(Hash(""), "9ca15538d4f812c7c2c238ccf142078e50a917aaac86f90764c22b0b923e095d");
}

class ReadTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  testkit::StandIns standins_{tmp_.path()};
};

TEST_F(ReadTest, AnswersTheUUIDFromIoreg) {
  standins_.Answer(
      "ioreg",
      {.out = ioregOutput(R"(      "IOPlatformUUID" = "7D1E6B2A-3C4F-5A60-8B9C-0D1E2F3A4B5C")")});
  auto uuid = Read();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kUUID);
  EXPECT_EQ(standins_.Calls("ioreg"),
            (std::vector<StandInCall>{{"ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}}}));
}

TEST_F(ReadTest, OutputWithoutTheKeyIsAnError) {
  standins_.Answer("ioreg", {.out = ioregOutput("")});
  auto uuid = Read();
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "IOPlatformUUID 없음");
}

TEST_F(ReadTest, FailingIoregIsItsError) {
  standins_.Answer("ioreg", {.out = ioregOutput(R"("IOPlatformUUID" = "ABC")"),
                             .err = "ioreg: no such class\n",
                             .exit_code = 1});
  auto uuid = Read();
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "ioreg: exit status 1: ioreg: no such class");
}

TEST_F(ReadTest, MissingIoregIsAnError) {
  EXPECT_FALSE(Read(consts::SystemTools::Under(tmp_.Sub("nowhere"))));
}

TEST_F(ReadTest, HungIoregIsKilledAtTheLimit) {
  standins_.Answer("ioreg", {.out = R"("IOPlatformUUID" = "ABC")", .hang = true});
  auto uuid = Read(consts::Tools(), std::chrono::milliseconds(200));
  ASSERT_FALSE(uuid);
  EXPECT_TRUE(base::Is(uuid.error(), base::kDeadlineExceeded)) << uuid.error().Text();
}

UUIDReader answers(std::string uuid) {
  return [uuid] { return base::Result<std::string>(uuid); };
}

UUIDReader fails() {
  return [] { return base::Result<std::string>(base::Fail("IOPlatformUUID 없음")); };
}

class GetTest : public ::testing::Test {
 protected:
  std::string installID() const { return tmp_.Sub("app/install-id"); }
  testkit::TempDir tmp_;
  std::string app_ = tmp_.Sub("app");
};

TEST_F(GetTest, HardwareUUIDWinsAndLeavesInstallIDAlone) {
  testkit::WriteText(installID(), "0123456789abcdef0123456789abcdef", 0600);
  EXPECT_EQ(Get(app_, answers(std::string(" \t") + kUUID + "\n")), Hash(kUUID));
  EXPECT_EQ(testkit::ReadText(installID()), "0123456789abcdef0123456789abcdef");
}

TEST_F(GetTest, SameUUIDSameIDWhateverTheAppFolder) {
  std::string id = Get(app_, answers(kUUID));
  EXPECT_EQ(Get(tmp_.Sub("elsewhere"), answers(kUUID)), id);
  EXPECT_EQ(Get("", answers(kUUID)), id);
  // The UUID reader answered, so no file was made anywhere.
  EXPECT_FALSE(testkit::PathExists(app_));
  EXPECT_FALSE(testkit::PathExists(tmp_.Sub("elsewhere")));
}

TEST_F(GetTest, InstallIDWhenTheUUIDCannotBeUsed) {
  testkit::WriteText(installID(), "0123456789abcdef0123456789abcdef\n", 0600);
  const std::string want = Hash("install:0123456789abcdef0123456789abcdef");
  struct Case {
    const char* what;
    UUIDReader reader;
  };
  const std::vector<Case> cases = {
      {"no reader", nullptr},
      {"reader fails", fails()},
      {"reader answers white space", answers(" \n\t")},
      {"reader answers nothing", answers("")},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(app_, c.reader), want) << c.what;
  // Used as it is: the line feed stays in the file.
  EXPECT_EQ(testkit::ReadText(installID()), "0123456789abcdef0123456789abcdef\n");
}

TEST_F(GetTest, CreatesInstallIDAndKeepsUsingIt) {
  testkit::ScopedUmask umask(0);
  std::string id = Get(app_, fails());
  auto content = testkit::ReadText(installID());
  ASSERT_TRUE(content);
  EXPECT_TRUE(isHexID(*content, 32)) << *content;  // no line feed
  EXPECT_EQ(id, Hash("install:" + *content));
  EXPECT_EQ(testkit::ModeOf(installID()), 0600);
  EXPECT_EQ(testkit::ModeOf(app_), 0700);
  EXPECT_EQ(testkit::ListDir(app_), std::vector<std::string>{"install-id"});  // no temporary left
  EXPECT_EQ(Get(app_, fails()), id);
  EXPECT_EQ(Get(app_, nullptr), id);
}

TEST_F(GetTest, MakesMissingParentsAndLeavesAnExistingFolderAlone) {
  std::string deep = tmp_.Sub("a/b/app");
  std::string id = Get(deep, nullptr);
  EXPECT_EQ(testkit::ModeOf(deep), 0700);
  EXPECT_EQ(id, Hash("install:" + testkit::ReadText(deep + "/install-id").value_or("?")));

  testkit::MakeDir(app_, 0755);
  Get(app_, nullptr);
  EXPECT_EQ(testkit::ModeOf(app_), 0755);
}

TEST_F(GetTest, UnusableInstallIDIsReplaced) {
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"only a line feed", "\n"},
      {"only white space", " \t\r\n"},
  };
  for (const auto& c : cases) {
    testkit::WriteText(installID(), c.content, 0644);
    std::string id = Get(app_, fails());
    auto content = testkit::ReadText(installID());
    ASSERT_TRUE(content) << c.what;
    EXPECT_TRUE(isHexID(*content, 32)) << c.what << ": " << *content;
    EXPECT_EQ(id, Hash("install:" + *content)) << c.what;
    EXPECT_EQ(testkit::ModeOf(installID()), 0600) << c.what;
  }
}

TEST_F(GetTest, RunIDWhenNothingCanBeStored) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string app_dir;
  };
  const std::vector<Case> cases = {
      {"app folder is a file", [&] { testkit::WriteText(tmp_.Sub("file"), "x"); },
       tmp_.Sub("file")},
      {"below a file", [&] { testkit::WriteText(tmp_.Sub("file2"), "x"); }, tmp_.Sub("file2/app")},
      {"install-id is a folder", [&] { testkit::MakeDir(tmp_.Sub("app2/install-id")); },
       tmp_.Sub("app2")},
      {"no app folder", [] {}, ""},
  };
  for (const auto& c : cases) {
    c.setup();
    std::string first = Get(c.app_dir, fails());
    std::string second = Get(c.app_dir, fails());
    EXPECT_TRUE(isHexID(first, 64)) << c.what;
    EXPECT_TRUE(isHexID(second, 64)) << c.what;
    // A new identifier every time, since none could be kept.
    EXPECT_NE(first, second) << c.what;
  }
  EXPECT_EQ(testkit::ReadText(tmp_.Sub("file")), "x");
  EXPECT_EQ(testkit::ListDir(tmp_.Sub("app2")), std::vector<std::string>{"install-id"});
  EXPECT_TRUE(testkit::ListDir(tmp_.Sub("app2/install-id")).empty());
}

}  // namespace
}  // namespace pelmora::machineid
