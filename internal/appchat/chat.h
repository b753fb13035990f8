#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/appchat/item.h"
#include "internal/base/json.h"

namespace pelmora::appchat {

// One row of the chat list. `running` is always written; it is false in a stored row and set
// only when a list is handed out.
struct Summary {
  std::string ID;
  std::string Engine;
  std::string Model;
  std::string Title;
  int64_t Updated = 0;  // Unix ms
  bool Running = false;

  bool operator==(const Summary&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &Summary::ID), base::json::F("engine", &Summary::Engine),
      base::json::F("model", &Summary::Model, base::json::kOmitEmpty),
      base::json::F("title", &Summary::Title), base::json::F("updated", &Summary::Updated),
      base::json::F("running", &Summary::Running));
};

// One chat, as its file holds it (encodeChat): members in this order, `model`, `session` and
// `stopped` left out when empty, `items` always present ([] when empty).
struct Chat {
  std::string ID;       // matches ValidID
  std::string Engine;   // fixed when the chat is made
  std::string Model;    // the model last chosen; empty for the engine's default
  std::string Title;    // at most 40 characters
  std::string Session;  // the engine's session reference, passed on with the next prompt
  std::vector<Item> Items;
  int64_t Created = 0;  // Unix ms
  int64_t Updated = 0;  // Unix ms of the last change that matters to the list
  int64_t Have = 0;     // leading items the service has confirmed; 0 to Items.size()
  std::string Stopped;  // why uploading stopped for good (`gone`, `full`, `bad`, a code)

  bool operator==(const Chat&) const = default;

  // The service still lacks items: uploads go on and Have is below the number of items.
  bool pending() const;
  // The sum of the items' sizes (Item::chars).
  size_t chars() const;
  // The chat's row, with Running false.
  Summary summary() const;
};

// The chat file's text, handed to `emit` in pieces of about 256 KiB in order, so that a large
// chat is never whole in memory as text: the buffer holds a piece, or one item when a single
// item is larger (sized for it before it is written, never grown while writing). Once `emit`
// answers false the rest is not handed over; answers whether every piece was taken.
bool encodeChat(const Chat& chat, const std::function<bool(std::string_view)>& emit);
// The chat file's text whole.
std::string encodeChat(const Chat& chat);

// Newest Updated first; equal times by ascending id (byte order).
void sortSummaries(std::vector<Summary>& rows);

}  // namespace pelmora::appchat
