#include "internal/agent/images.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::agent {
namespace {

namespace json = base::json;

std::string_view extensionOf(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/gif") return ".gif";
  return ".jpg";
}

// The system's temporary folder, as the run's other temporary files find it.
std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A text content block; members in ascending order of their names.
void textBlock(json::Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.Key("type");
  w.String("text");
  w.EndObject();
}

void imageBlock(json::Writer& w, const Image& img) {
  w.BeginObject();
  w.Key("source");
  w.BeginObject();
  w.Key("data");
  w.Bytes(img.Data);
  w.Key("media_type");
  w.String(img.Mime);
  w.Key("type");
  w.String("base64");
  w.EndObject();
  w.Key("type");
  w.String("image");
  w.EndObject();
}

}  // namespace

std::string Image::Label() const {
  return fmt::format("Attachment {}: \"{}\" ({}, {}x{}, {} bytes)", ID, Name, Type, Width, Height,
                     Size);
}

std::string keptHint(std::span<const Image> images) {
  std::string ids;
  for (const Image& img : images) {
    if (!img.Kept) continue;
    if (!ids.empty()) ids += ", ";
    ids += fmt::format("\"{}\"", img.ID);
  }
  if (ids.empty()) return {};
  return fmt::format(
      "To put {} on a web page, call the Pelmora chrome_upload_file tool with attachments: [{}]. "
      "Pelmora uploads the original file.",
      ids, ids);
}

std::string claudeInput(std::string_view text, std::span<const Image> images) {
  size_t size = 128 + text.size();
  for (const Image& img : images) size += img.Data.size() / 3 * 4 + img.Name.size() + 192;
  std::string line;
  line.reserve(size);
  json::Writer w(line);
  w.BeginObject();
  w.Key("message");
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  for (const Image& img : images) {
    textBlock(w, img.Label());
    imageBlock(w, img);
  }
  if (std::string hint = keptHint(images); !hint.empty()) textBlock(w, hint);
  if (!text.empty()) textBlock(w, text);
  w.EndArray();
  w.Key("role");
  w.String("user");
  w.EndObject();
  w.Key("type");
  w.String("user");
  w.EndObject();
  line += '\n';
  return line;
}

std::string codexPrompt(std::string_view text, std::span<const Image> images) {
  if (images.empty()) return std::string(text);
  std::string p;
  for (const Image& img : images) {
    p += img.Label();
    p += '\n';
  }
  if (std::string hint = keptHint(images); !hint.empty()) {
    p += hint;
    p += '\n';
  }
  if (!text.empty()) {
    p += '\n';
    p.append(text);
  }
  return p;
}

base::Result<ImageFiles> writeImages(std::span<const Image> images) {
  std::string pattern = fsx::Join(tempDir(), "pelmora-img-XXXXXX");
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(fmt::format("mkdirtemp {}: {}", pattern, std::strerror(errno)));
  }
  ImageFiles files{.dir = std::move(pattern)};
  files.args.reserve(images.size());
  for (const Image& img : images) {
    std::string path = fsx::Join(files.dir, img.ID + std::string(extensionOf(img.Mime)));
    if (base::Status st = fsx::WriteFile(path, img.Data, 0600); !st) {
      (void)fsx::RemoveAll(files.dir);
      return base::Fail(st.error());
    }
    files.args.push_back("--image=" + path);
  }
  return files;
}

}  // namespace pelmora::agent
