#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::base::base64 {
namespace {

TEST(Base64, Encodes) {
  const struct {
    std::string in;
    std::string std;
    std::string url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xff\xfe\xfd", 3), "//79", "__79"},
      {std::string("\0\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(EncodeStd(c.in), c.std);
    EXPECT_EQ(EncodeRawURL(c.in), c.url);
    EXPECT_EQ(DecodeStd(c.std).value(), c.in);
    EXPECT_EQ(DecodeRawURL(c.url).value(), c.in);
  }
}

TEST(Base64, DecodesLikeGoDefaultEncodings) {
  // Line breaks are skipped; bits after the last byte need not be zero.
  EXPECT_EQ(DecodeStd("Zm\r\n9v\n").value(), "foo");
  EXPECT_EQ(DecodeStd("Zg=\n=").value(), "f");
  EXPECT_EQ(DecodeStd("Zh==").value(), "f");
  EXPECT_EQ(DecodeStd("Zm9=").value(), "fo");
  EXPECT_EQ(DecodeRawURL("Zh").value(), "f");
  EXPECT_EQ(DecodeRawURL("Zm\n8").value(), "fo");
}

TEST(Base64, RejectsBadInputAtTheOffsetGoReports) {
  const struct {
    const char* in;
    bool url;
    int offset;
  } cases[] = {
      {"Zg", false, 0},  // padding is required
      {"Zm9", false, 0},   {"Z", false, 0},
      {"Zg=", false, 3},  // half the padding
      {"Zg=a", false, 2},  {"Z===", false, 1},
      {"====", false, 0},  {"Zg==Zg==", false, 4},  // nothing after padding
      {"Zm9v!", false, 4}, {"Zm-v", false, 2},      // URL alphabet in standard text
      {"Zm_v", false, 2},  {"Zm9v Zm9v", false, 4},
      {"Z", true, 0},                          // one symbol alone cannot hold a byte
      {"Zm9vY", true, 4},  {"Zg==", true, 2},  // no padding in the URL form
      {"Zm+v", true, 2},   {"Zm/v", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = c.url ? DecodeRawURL(c.in) : DecodeStd(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

}  // namespace
}  // namespace pelmora::base::base64
