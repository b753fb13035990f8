#include "internal/testkit/wait.h"

#include <gtest/gtest.h>

#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::testkit {
namespace {

// A process id counts once its line has ended: until then the writer may be anywhere in it.
TEST(PidLinesTest, TakesOnlyEndedLines) {
  struct Case {
    std::string text;
    std::vector<pid_t> want;
  } cases[] = {
      {"", {}},
      {"1234", {}},
      {"1234\n", {1234}},
      {"1234\n56", {1234}},
      {"1234\n5678\n", {1234, 5678}},
      {"0\n1234\n", {1234}},
      {"started\n1234\n", {1234}},
      {"\n12a\n 12\n12\r\n-3\n+3\n99999999999\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PidLines(c.text), c.want) << c.text;
}

TEST(PidLinesTest, AFileBeforeItsNumberHoldsNone) {
  TempDir dir;
  std::string path = dir.Sub("pid");
  EXPECT_TRUE(PidsWrittenTo(path).empty());
  WriteText(path, "");
  EXPECT_TRUE(PidsWrittenTo(path).empty());
  WriteText(path, "4321\n");
  EXPECT_EQ(PidsWrittenTo(path), std::vector<pid_t>{4321});
  EXPECT_EQ(WaitForPid(path), 4321);
}

}  // namespace
}  // namespace pelmora::testkit
