#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// Just enough of the XML property-list format to read `hdiutil info -plist`: dictionaries,
// lists, and every other element as its text. Types (integer, date, data, ...) are not told
// apart; nothing here needs them.
namespace pelmora::installcode {

struct plistValue {
  enum class Kind { kText, kList, kDict };
  Kind kind = Kind::kText;
  std::string text;                        // kText: the character data directly inside
  std::vector<plistValue> list;            // kList
  std::map<std::string, plistValue> dict;  // kDict
};

// The deepest nesting of values read, the root counting as one: far beyond any real property
// list, and shallow enough that freeing the values never runs out of stack.
inline constexpr int kPlistMaxDepth = 512;

// The first value inside the `plist` element. Fails on malformed XML up to the end of that
// value, when the input ends before one, and when values nest deeper than kPlistMaxDepth.
// Whatever follows the value is not read.
base::Result<plistValue> parseRoot(std::string_view xml);

// One attached disk image.
struct image {
  std::string path;                 // the image file; "" when the list names none
  std::vector<std::string> mounts;  // mount points of its volumes, in listed order
};

// The attached images of `hdiutil info -plist` output. A list that cannot be read fails; one of
// an unexpected shape (a root that is no dictionary, `images` that is no list) has no images.
base::Result<std::vector<image>> parseImages(std::string_view xml);

}  // namespace pelmora::installcode
