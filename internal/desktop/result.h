#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace pelmora::desktop {

struct contentItem;

// One item of a tool call's answer. Written as {"type":"image","data","mimeType"} when Type is
// exactly "image", and as {"type":"text","text"} for any other Type.
struct Content {
  std::string Type;
  std::string Text;
  std::string Data;  // Base64 text, as the engine gave it
  std::string MimeType;
};

// The answer to one tool call: the engine's items (OK), or a failure code with a sentence for
// the remote model. Written in one of two shapes, chosen by OK:
//   {"ok":true,"content":[...],"isError":true,"via":"physical"}  (content always a list;
//                                                                  isError and via when set)
//   {"ok":false,"error":"busy","message":"..."}                   (message when not empty)
// The failure shape is the one the terminal service's answers share.
struct Result {
  bool OK = false;
  std::vector<desktop::Content> Content;
  bool IsError = false;
  std::string Error;
  std::string Message;
  std::string code;  // the engine's or recorder's own error code of an IsError answer; never sent
  std::string Via;   // "physical", "background" or empty
};

// A refusal: OK false with the code and the message.
inline Result failure(std::string code, std::string message = {}) {
  return Result{.Error = std::move(code), .Message = std::move(message)};
}

// Results above this many bytes of texts and data are not sent.
inline constexpr size_t kMaxResultBytes = size_t{8} << 20;
// The most items an answer carries.
inline constexpr size_t kMaxResultItems = 50;

// The byte lengths of the Text and Data of every item, summed.
size_t size(const Result& r);

// An engine answer's items as the answer's content: text and image items in order, others
// left out, at most kMaxResultItems.
std::vector<Content> contentOf(const std::vector<contentItem>& items);

}  // namespace pelmora::desktop

namespace pelmora::base::json {

template <>
struct Codec<desktop::Content> {
  static void Write(Writer& w, const desktop::Content& v);
  static Status Read(const Value& v, desktop::Content& out);
};

template <>
struct Codec<desktop::Result> {
  static void Write(Writer& w, const desktop::Result& v);
  static Status Read(const Value& v, desktop::Result& out);
};

}  // namespace pelmora::base::json
