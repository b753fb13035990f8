#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pelmora::agent {

// One image attachment of a run.
struct Image {
  std::string ID;     // img- and 1 to 3 digits, unique within the chat
  std::string Name;   // the cleaned file name
  std::string Type;   // the MIME type of the person's original file, lower case
  int64_t Size = 0;   // the original file's size in bytes
  int64_t Width = 0;  // the original image's size in pixels
  int64_t Height = 0;
  std::string Mime;   // the type of Data: image/jpeg, image/png, image/webp or image/gif
  std::string Data;   // the image the engine sees
  bool Kept = false;  // the original file is stored at the service

  // The line that names the attachment for the engine.
  std::string Label() const;
};

// How to put the kept originals on a web page; empty when no image is kept.
std::string keptHint(std::span<const Image> images);

// Claude Code's standard input for a prompt with images: one stream-JSON user message holding
// every image inline, with a line feed.
std::string claudeInput(std::string_view text, std::span<const Image> images);

// The prompt text for Codex: the images' labels and the hint, then the prompt after an empty
// line; the text unchanged when there are no images.
std::string codexPrompt(std::string_view text, std::span<const Image> images);

// The images written as files for Codex.
struct ImageFiles {
  std::string dir;                // the folder to remove when the run ends
  std::vector<std::string> args;  // --image=<path>, one per image, in order
};

// Writes the images into a new folder `pelmora-img-<random>` in the system's temporary folder
// (TMPDIR, else /tmp), readable by the person only, each file mode 0600 and named by its id and
// the extension of its type. On a failure nothing is left behind.
base::Result<ImageFiles> writeImages(std::span<const Image> images);

}  // namespace pelmora::agent
