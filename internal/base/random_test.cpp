#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "internal/base/base64.h"

namespace pelmora::base {
namespace {

TEST(Random, NewIDIsSixteenBytesOfURLSafeBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
        std::string::npos)
        << id;
    auto bytes = base64::DecodeRawURL(id);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16u);
    EXPECT_EQ(base64::EncodeRawURL(*bytes), id);  // the last symbol carries no stray bits
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, FillsTheWholeBuffer) {
  std::array<unsigned char, 4096> buf{};
  ASSERT_TRUE(RandomBytes(buf));
  int zeros = 0;
  for (unsigned char b : buf) zeros += b == 0;
  EXPECT_LT(zeros, 64);  // about 16 expected; all-zero tails would show a short fill
  ASSERT_TRUE(RandomBytes({}));
}

}  // namespace
}  // namespace pelmora::base
