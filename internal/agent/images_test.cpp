#include "internal/agent/images.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/fsx/fsx.h"
#include "internal/testkit/env.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::agent {
namespace {

Image image(std::string id, bool kept = false, std::string mime = "image/png",
            std::string data = "PNGDATA") {
  return Image{.ID = std::move(id),
               .Name = "cat.png",
               .Type = "image/heic",
               .Size = 900,
               .Width = 800,
               .Height = 600,
               .Mime = std::move(mime),
               .Data = std::move(data),
               .Kept = kept};
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Images, LabelNamesTheAttachment) {
  EXPECT_EQ(image("img-1").Label(),
            R"(Attachment img-1: "cat.png" (image/heic, 800x600, 900 bytes))");
}

TEST(Images, KeptHintNamesOnlyKeptImages) {
  std::vector<Image> none = {image("img-1"), image("img-2")};
  EXPECT_EQ(keptHint(none), "");
  std::vector<Image> second = {image("img-1"), image("img-2", true)};
  EXPECT_EQ(keptHint(second),
            R"(To put "img-2" on a web page, call the Pelmora chrome_upload_file tool with )"
            R"(attachments: ["img-2"]. Pelmora uploads the original file.)");
  std::vector<Image> both = {image("img-1", true), image("img-3", true)};
  EXPECT_EQ(keptHint(both),
            R"(To put "img-1", "img-3" on a web page, call the Pelmora chrome_upload_file tool )"
            R"(with attachments: ["img-1", "img-3"]. Pelmora uploads the original file.)");
}

TEST(Images, ClaudeInputIsOneSortedJSONLine) {
  std::vector<Image> images = {image("img-1", false, "image/png", std::string("\x89PNG", 4)),
                               image("img-2", true, "image/jpeg", "ab")};
  std::string line = claudeInput("hi <b> & \"you\"", images);
  const std::string label1 = R"(Attachment img-1: \"cat.png\" (image/heic, 800x600, 900 bytes))";
  const std::string label2 = R"(Attachment img-2: \"cat.png\" (image/heic, 800x600, 900 bytes))";
  EXPECT_EQ(
      line,
      R"({"message":{"content":[)"
      R"({"text":")" +
          label1 +
          R"(","type":"text"},)"
          R"({"source":{"data":"iVBORw==","media_type":"image/png","type":"base64"},"type":"image"},)"
          R"({"text":")" +
          label2 +
          R"(","type":"text"},)"
          R"({"source":{"data":"YWI=","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
          R"({"text":"To put \"img-2\" on a web page, call the Pelmora chrome_upload_file tool with attachments: [\"img-2\"]. Pelmora uploads the original file.","type":"text"},)"
          R"({"text":"hi \u003cb\u003e \u0026 \"you\"","type":"text"})"
          R"(],"role":"user"},"type":"user"})"
          "\n");
}

TEST(Images, ClaudeInputWithoutHintOrText) {
  std::vector<Image> images = {image("img-1"), image("img-2")};
  std::string line = claudeInput("", images);
  ASSERT_TRUE(line.ends_with("}\n"));
  auto doc = base::json::Document::Parse(line);
  ASSERT_TRUE(doc);
  std::vector<std::string> types;
  doc->Root().Member("message")->Member("content")->ForEachElement(
      [&](size_t, const base::json::Value& b) {
        types.emplace_back(b.Member("type")->StringOrEmpty());
      });
  EXPECT_EQ(types, (std::vector<std::string>{"text", "image", "text", "image"}));
}

TEST(Images, CodexPrompt) {
  std::vector<Image> kept = {image("img-1", true)};
  const std::string label = image("img-1").Label();
  const std::string hint = keptHint(kept);
  EXPECT_EQ(codexPrompt("hi", kept), label + "\n" + hint + "\n\nhi");
  EXPECT_EQ(codexPrompt("", kept), label + "\n" + hint + "\n");
  std::vector<Image> plain = {image("img-1"), image("img-2")};
  EXPECT_EQ(codexPrompt("hi", plain), label + "\n" + image("img-2").Label() + "\n\nhi");
  EXPECT_EQ(codexPrompt("just text", {}), "just text");
}

TEST(Images, WriteImagesInAPrivateFolder) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("TMPDIR", tmp.path());
  std::vector<Image> images = {
      image("img-12", false, "image/webp", "W"), image("img-2", false, "image/heif", "J"),
      image("img-3", false, "image/gif", "G"), image("img-4", false, "image/jpeg", "")};
  auto files = writeImages(images);
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_TRUE(files->dir.starts_with(tmp.path() + "/pelmora-img-")) << files->dir;
  EXPECT_GT(files->dir.size(), (tmp.path() + "/pelmora-img-").size());
  EXPECT_EQ(modeOf(files->dir), 0700u);
  EXPECT_EQ(entries(files->dir),
            (std::vector<std::string>{"img-12.webp", "img-2.jpg", "img-3.gif", "img-4.jpg"}));
  EXPECT_EQ(files->args,
            (std::vector<std::string>{
                "--image=" + files->dir + "/img-12.webp", "--image=" + files->dir + "/img-2.jpg",
                "--image=" + files->dir + "/img-3.gif", "--image=" + files->dir + "/img-4.jpg"}));
  for (const char* name : {"img-12.webp", "img-2.jpg"}) {
    EXPECT_EQ(modeOf(files->dir + "/" + name), 0600u) << name;
  }
  EXPECT_EQ(*fsx::ReadFile(files->dir + "/img-12.webp", 10), "W");

  // Every run gets a folder of its own.
  auto again = writeImages(images);
  ASSERT_TRUE(again);
  EXPECT_NE(again->dir, files->dir);
}

TEST(Images, AFailedWriteLeavesNothingBehind) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("TMPDIR", tmp.path());
  // The second file cannot be created: its name points into a folder that does not exist.
  std::vector<Image> images = {image("img-1"), image("img-2/missing"), image("img-3")};
  auto files = writeImages(images);
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().Text().find("img-2/missing.png"), std::string::npos)
      << files.error().Text();
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

TEST(Images, NoTemporaryFolderIsAnError) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("TMPDIR", tmp.Sub("missing"));
  auto files = writeImages(std::vector<Image>{image("img-1")});
  ASSERT_FALSE(files);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmora::agent
