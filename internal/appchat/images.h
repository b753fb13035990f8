#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/images.h"
#include "internal/appchat/attach.h"
#include "internal/link/records.h"

namespace pelmora::appchat {

// An accepted list of a prompt's attachments, split three ways, each in the attachments' order.
struct CheckedImages {
  std::vector<agent::Image> Images;  // for the engine
  std::vector<AttachMeta> Metas;     // kept on the prompt's item
  std::vector<link::RunFile> Files;  // sent with the run token, for kept originals only
};

// Checks a prompt's attachments against the ids the chat's earlier prompts used: all of them
// are accepted or none (nothing says which check failed). At most 10 per prompt and 20 per chat;
// ids "img-" and 1 to 3 digits, unique within the chat; a MIME type of ASCII letters, digits and
// ".+-" around one slash; sizes 0 to 60 MiB; width and height 1 to 100,000; a view of 1 to
// 1,200,000 bytes whose first bytes show the view type it declares (JPEG, PNG, WebP or GIF,
// exactly so spelt). A stored original whose id is not 32 lower-case hexadecimal digits only
// loses its run file. The view data moves into the images.
std::optional<CheckedImages> checkImages(std::vector<Attach> atts,
                                         const std::vector<std::string>& earlier);

}  // namespace pelmora::appchat
