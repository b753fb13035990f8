#include "internal/devicename/devicename.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::devicename {
namespace {

using testkit::StandInAnswer;
using testkit::StandInCall;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(PickTest, Cases) {
  const std::string seventy = repeat("abcdefghij", 7);
  // 63 letters, a blank in 64th place, then more text.
  const std::string blank64 = repeat("a", 63) + " " + repeat("b", 6);
  // Korean letters are three bytes each: the limit counts characters, not bytes.
  const std::string korean70 = repeat("맥", 70);
  struct Case {
    const char* what;
    std::string computer;
    std::string host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"runs of blanks", "  Studio   Desk  Mac ", "host", "Studio Desk Mac"},
      {"tabs, line breaks and no-break spaces", "Studio\t\nDesk\u00a0\u3000Mac", "",
       "Studio Desk Mac"},
      {"plain", "Kim's MacBook Pro", "host.local", "Kim's MacBook Pro"},
      {"70 characters keep the first 64", seventy, "", seventy.substr(0, 64)},
      {"blank in 64th place is dropped", blank64, "", repeat("a", 63)},
      {"64 characters stay whole", seventy.substr(0, 64), "", seventy.substr(0, 64)},
      {"limit counts characters", korean70, "", repeat("맥", 64)},
      {"no computer name: host without .local", "", "office-mac.local", "office-mac"},
      {"blank computer name counts as none", " \t\n ", "office-mac.local", "office-mac"},
      {".LOCAL is kept", "", "office-mac.LOCAL", "office-mac.LOCAL"},
      {"trailing dot keeps .local", "", "office-mac.local.", "office-mac.local."},
      {".local is cut after trimming", "", "  office  mac.local \n", "office mac"},
      {"only .local", "", ".local", ""},
      {"host of white space", "", " \t ", ""},
      {"nothing at all", "", "", ""},
      {"long host name is cut too", "", seventy + ".local", seventy.substr(0, 64)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pick("darwin", Facts{.computer_name = c.computer, .host_name = c.host}), c.want)
        << c.what;
  }
}

TEST(PickTest, OtherSystemsGetNoName) {
  EXPECT_EQ(Pick("linux", Facts{.computer_name = "Studio", .host_name = "studio"}), "");
}

std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

class ReadTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  testkit::StandIns standins_{tmp_.path()};
};

TEST_F(ReadTest, AsksScutilForTheComputerName) {
  standins_.Answer("scutil", {.args = std::vector<std::string>{"--get", "ComputerName"},
                              .out = "  Studio   Mac \n"});
  Facts f = Read();
  EXPECT_EQ(f.computer_name, "Studio   Mac");  // trimmed here, cleaned by Pick
  EXPECT_EQ(f.host_name, systemHostName());
  EXPECT_EQ(standins_.Calls("scutil"),
            (std::vector<StandInCall>{{"scutil", {"--get", "ComputerName"}}}));
}

TEST_F(ReadTest, EachCallReadsAfresh) {
  standins_.Answer("scutil", {.out = "First\n", .times = 1});
  standins_.Answer("scutil", {.out = "Second\n"});
  EXPECT_EQ(Read().computer_name, "First");
  EXPECT_EQ(Read().computer_name, "Second");
}

TEST_F(ReadTest, FailingScutilGivesNoComputerName) {
  standins_.Answer("scutil", {.out = "Studio\n", .err = "no such key\n", .exit_code = 1});
  Facts f = Read();
  EXPECT_EQ(f.computer_name, "");
  EXPECT_EQ(f.host_name, systemHostName());
  EXPECT_EQ(Pick("darwin", f), Pick("darwin", Facts{.host_name = systemHostName()}));
}

TEST_F(ReadTest, MissingScutilGivesNoComputerName) {
  Facts f = Read(consts::SystemTools::Under(tmp_.Sub("nowhere")));
  EXPECT_EQ(f.computer_name, "");
  EXPECT_EQ(f.host_name, systemHostName());
}

TEST_F(ReadTest, HungScutilIsKilledAtTheLimit) {
  standins_.Answer("scutil", {.out = "Partial", .hang = true});
  // The limit leaves a stand-in time to start and record its call on a slow machine.
  Facts f = Read(consts::Tools(), std::chrono::seconds(2));
  EXPECT_EQ(f.computer_name, "");
  EXPECT_EQ(standins_.Calls("scutil").size(), 1u);
}

}  // namespace
}  // namespace pelmora::devicename
