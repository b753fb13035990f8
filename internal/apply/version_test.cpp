#include "internal/apply/version.h"

#include <gtest/gtest.h>

namespace pelmora::apply {
namespace {

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.50", 1},
      {"1.2", "1.2.0", 0},
      {"2", "1.99.99", 1},
      {"1.9.50-beta", "1.9.0", 0},  // the last part is not a number: 0
      {"r2.0", "1.0", -1},          // the first part is not a number: 0
      {"", "0", 0},
      {"-1", "0", -1},
      {"+3.1", "3.1", 0},
      {"1..2", "1.0.2", 0},
      {"1.0.0", "1.0.1", -1},
      {"9223372036854775807", "99999999999999999999", 0},  // both held to the 64-bit range
      {"-99999999999999999999", "-9223372036854775808", 0},
      {" 1", "1", -1},  // a blank makes the part not a number
      {"1.2.3.4.5", "1.2.3.4", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace pelmora::apply
