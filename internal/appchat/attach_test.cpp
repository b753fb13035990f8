#include "internal/appchat/attach.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::appchat {
namespace {

TEST(AttachTest, PhotosTitle) {
  EXPECT_EQ(photosTitle("en", 1), "1 photo");
  EXPECT_EQ(photosTitle("en", 2), "2 photos");
  EXPECT_EQ(photosTitle("en", 0), "0 photos");
  EXPECT_EQ(photosTitle("ko", 1), "사진 1장");
  EXPECT_EQ(photosTitle("ko", 3), "사진 3장");
  EXPECT_EQ(photosTitle("fr", 1), "1 photo");
}

TEST(AttachTest, SniffReadsTheFirstBytesInOrder) {
  using namespace std::string_literals;
  const std::string riff = "RIFF\x01\x02\x03\x04WEBP"s;
  struct Case {
    std::string data;
    std::string_view want;
  } cases[] = {
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"\xFF\xD8"s, ""},
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\x89PN"s, ""},
      {"GIF89a"s, "image/gif"},
      {"GIF8"s, "image/gif"},
      {riff, "image/webp"},
      {riff + "VP8 "s, "image/webp"},
      {riff.substr(0, 11), ""},
      {"RIFF\x01\x02\x03\x04WAVE"s, ""},
      {""s, ""},
      {"\x00\x00\x00\x00"s, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.data), c.want) << c.data.size();
}

TEST(AttachTest, CleanAttachName) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  a\tb  \"c\"  ", "ab c"},
      {"   ", "image"},
      {"", "image"},
      {"\"\\\x7f\x01", "image"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {"사진 1.png", "사진 1.png"},
      {"a\u00a0\u3000\ufeff b", "a b"},  // any white space run, U+FEFF included
      {"\ufeffa\ufeff", "a"},
      {"a\nb\r\nc", "abc"},              // line breaks vanish without a blank
      {"a\u0085b", "a b"},               // NEL is white space above U+001F
      {"bad\xff.png", "bad\ufffd.png"},  // an invalid byte becomes U+FFFD
      {std::string(119, 'x') + "😀", std::string(119, 'x')},
      {std::string(118, 'x') + "😀z", std::string(118, 'x') + "😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanAttachName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelmora::appchat
