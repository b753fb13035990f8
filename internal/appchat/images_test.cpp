#include "internal/appchat/images.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pelmora::appchat {
namespace {

using namespace std::string_literals;

const std::string kPNG = "\x89PNG\r\n\x1a\n rest of a png"s;
const std::string kJPEG = "\xFF\xD8\xFF\xE0 rest of a jpeg"s;
const std::string kHex = "0123456789abcdef0123456789abcdef";

Attach good(std::string id) {
  return Attach{.ID = std::move(id),
                .Name = "a.png",
                .Type = "image/png",
                .Size = 1000,
                .Width = 640,
                .Height = 480,
                .View = {.Mime = "image/png", .Data = {kPNG}}};
}

std::vector<Attach> many(size_t n, size_t from = 0) {
  std::vector<Attach> out;
  for (size_t i = 0; i < n; ++i) out.push_back(good("img-" + std::to_string(from + i)));
  return out;
}

std::vector<std::string> ids(size_t n, size_t from = 100) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("img-" + std::to_string(from + i));
  return out;
}

TEST(CheckImagesTest, NoAttachmentsAreAcceptedEmpty) {
  auto r = checkImages({}, ids(25));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Images.empty() && r->Metas.empty() && r->Files.empty());
}

TEST(CheckImagesTest, CountsPerPromptAndPerChat) {
  EXPECT_FALSE(checkImages(many(11), {}));
  EXPECT_FALSE(checkImages(many(10), ids(11)));  // 21 in the chat
  EXPECT_TRUE(checkImages(many(10), ids(10)));
  EXPECT_TRUE(checkImages(many(1), ids(19)));
}

// One attachment changed in one way, among good ones: refused or accepted as a whole.
TEST(CheckImagesTest, EveryCheckRefusesTheWholeList) {
  struct Case {
    const char* name;
    std::function<void(Attach&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"id img-0", [](Attach& a) { a.ID = "img-0"; }, true},
      {"id img-999", [](Attach& a) { a.ID = "img-999"; }, true},
      {"id img-1000", [](Attach& a) { a.ID = "img-1000"; }, false},
      {"id IMG-1", [](Attach& a) { a.ID = "IMG-1"; }, false},
      {"id img-1a", [](Attach& a) { a.ID = "img-1a"; }, false},
      {"id img-", [](Attach& a) { a.ID = "img-"; }, false},
      {"id with a line break", [](Attach& a) { a.ID = "img-7\n"; }, false},
      {"id used by an earlier prompt", [](Attach& a) { a.ID = "img-100"; }, false},
      {"the same id twice", [](Attach& a) { a.ID = "img-10"; }, false},
      {"size 0", [](Attach& a) { a.Size = 0; }, true},
      {"size 60 MiB", [](Attach& a) { a.Size = 62914560; }, true},
      {"size 60 MiB and one", [](Attach& a) { a.Size = 62914561; }, false},
      {"negative size", [](Attach& a) { a.Size = -1; }, false},
      {"width 0", [](Attach& a) { a.Width = 0; }, false},
      {"width 100,001", [](Attach& a) { a.Width = 100001; }, false},
      {"width and height 100,000", [](Attach& a) { a.Width = a.Height = 100000; }, true},
      {"height 0", [](Attach& a) { a.Height = 0; }, false},
      {"type IMAGE/HEIC", [](Attach& a) { a.Type = "IMAGE/HEIC"; }, true},
      {"type without a slash", [](Attach& a) { a.Type = "imagepng"; }, false},
      {"type with two slashes", [](Attach& a) { a.Type = "image/png/x"; }, false},
      {"type with a Kelvin sign", [](Attach& a) { a.Type = "image/\u212Aml"; }, false},
      {"type with a long s", [](Attach& a) { a.Type = "image/\u017Fvg"; }, false},
      {"type of 40 and 60",
       [](Attach& a) { a.Type = std::string(40, 'a') + "/" + std::string(60, 'b'); }, true},
      {"type of 41", [](Attach& a) { a.Type = std::string(41, 'a') + "/b"; }, false},
      {"view type image/PNG", [](Attach& a) { a.View.Mime = "image/PNG"; }, false},
      {"view type image/heic", [](Attach& a) { a.View.Mime = "image/heic"; }, false},
      {"PNG bytes sent as JPEG", [](Attach& a) { a.View.Mime = "image/jpeg"; }, false},
      {"JPEG bytes sent as JPEG",
       [](Attach& a) { a.View = {.Mime = "image/jpeg", .Data = {kJPEG}}; }, true},
      {"an empty view", [](Attach& a) { a.View.Data.data.clear(); }, false},
      {"a view of 1,200,000 bytes",
       [](Attach& a) { a.View.Data.data = kPNG + std::string(1200000 - kPNG.size(), 'x'); }, true},
      {"a view of 1,200,001 bytes",
       [](Attach& a) { a.View.Data.data = kPNG + std::string(1200001 - kPNG.size(), 'x'); }, false},
      {"a stored original that is bad", [](Attach& a) { a.Stored = AttachStored{.Original = "x"}; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Attach> atts = many(3, 10);  // img-10, img-11, img-12
    c.change(atts[1]);
    auto r = checkImages(atts, ids(2));
    EXPECT_EQ(r.has_value(), c.accepted);
    if (r) {
      EXPECT_EQ(r->Images.size(), 3u);
      EXPECT_EQ(r->Metas.size(), 3u);
    }
  }
}

TEST(CheckImagesTest, AcceptedAttachmentsAreSplitThreeWays) {
  std::vector<Attach> atts = many(4);
  atts[0].Name = "  a\tb  \"c\"  ";
  atts[0].Type = "IMAGE/HEIC";
  atts[0].Stored = AttachStored{.Original = kHex, .Web = "fedcba9876543210fedcba9876543210"};
  atts[1].Stored = AttachStored{.Original = kHex.substr(1)};  // 31 digits: not kept
  atts[2].Stored = AttachStored{.Original = "0123456789ABCDEF0123456789abcdef"};  // upper case
  atts[3].Stored = AttachStored{.Original = kHex, .Web = kHex};  // web equal: left out
  atts[3].View = {.Mime = "image/jpeg", .Data = {kJPEG}};

  auto r = checkImages(atts, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Metas[0], (AttachMeta{.ID = "img-0",
                                     .Name = "ab c",
                                     .Type = "image/heic",
                                     .Size = 1000,
                                     .Width = 640,
                                     .Height = 480}));
  ASSERT_EQ(r->Images.size(), 4u);
  const agent::Image& first = r->Images[0];
  EXPECT_EQ(first.ID, "img-0");
  EXPECT_EQ(first.Name, "ab c");
  EXPECT_EQ(first.Type, "image/heic");
  EXPECT_EQ(first.Size, 1000);
  EXPECT_EQ(first.Width, 640);
  EXPECT_EQ(first.Height, 480);
  EXPECT_EQ(first.Mime, "image/png");
  EXPECT_EQ(first.Data, kPNG);
  EXPECT_TRUE(first.Kept);
  EXPECT_FALSE(r->Images[1].Kept);
  EXPECT_FALSE(r->Images[2].Kept);
  EXPECT_TRUE(r->Images[3].Kept);
  EXPECT_EQ(r->Images[3].Mime, "image/jpeg");
  EXPECT_EQ(r->Files,
            (std::vector<link::RunFile>{
                {.ID = "img-0", .Original = kHex, .Web = "fedcba9876543210fedcba9876543210"},
                {.ID = "img-3", .Original = kHex}}));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r->Metas[i].ID, "img-" + std::to_string(i));
}

TEST(CheckImagesTest, AttachmentsReadFromThePagesJson) {
  auto a = base::json::Decode<Attach>(
      R"({"id":"img-1","name":"a.png","type":"image/png","size":5,"width":2,"height":3,)"
      R"("view":{"mime":"image/png","data":"iVBORw0KGgo="},"stored":{"original":")" +
      kHex + R"("}})");
  ASSERT_TRUE(a) << a.error().Text();
  auto r = checkImages({*a}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Images[0].Data, "\x89PNG\r\n\x1a\n"s);
  EXPECT_EQ(r->Files.size(), 1u);
}

}  // namespace
}  // namespace pelmora::appchat
