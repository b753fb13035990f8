#include "internal/installcode/plist.h"

#include <expat.h>
#include <fmt/format.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::installcode {
namespace {

// Namespaces and their prefixes play no part in a property list.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Builds the root value from expat's events. Each open value element is a frame; text frames
// (and dictionary keys) count the elements nested in them, whose content they leave out.
class Builder {
 public:
  explicit Builder(XML_Parser parser) : parser_(parser) {}

  void Start(std::string_view name) {
    if (!error_.empty()) return;
    if (stack_.empty()) {
      if (!in_plist_) {
        in_plist_ = name == "plist";
        return;
      }
      push(name, false);
      return;
    }
    Frame& top = stack_.back();
    if (top.kind == Kind::kText || top.kind == Kind::kKey) {
      ++top.nested;
      return;
    }
    push(name, top.value.kind == plistValue::Kind::kDict);
  }

  void End() {
    if (!error_.empty() || stack_.empty()) return;
    Frame& top = stack_.back();
    if ((top.kind == Kind::kText || top.kind == Kind::kKey) && top.nested > 0) {
      --top.nested;
      return;
    }
    Frame done = std::move(top);
    stack_.pop_back();
    if (done.kind == Kind::kKey) {
      // The key stays current until the next one: values after it all land under it.
      stack_.back().key = std::move(done.value.text);
      return;
    }
    if (stack_.empty()) {
      root_ = std::move(done.value);
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.kind == plistValue::Kind::kDict) {
      parent.value.dict.insert_or_assign(parent.key, std::move(done.value));
    } else {
      parent.value.list.push_back(std::move(done.value));
    }
  }

  void Text(std::string_view s) {
    if (!error_.empty() || stack_.empty()) return;
    Frame& top = stack_.back();
    if ((top.kind == Kind::kText || top.kind == Kind::kKey) && top.nested == 0) {
      top.value.text.append(s);
    }
  }

  // An entity the document uses but never defines: a strict reader's error, rather than text
  // with a piece silently missing.
  void SkippedEntity(std::string_view name) {
    fail(fmt::format("plist: undefined entity &{}; at line {}", name,
                     XML_GetCurrentLineNumber(parser_)));
  }

  std::optional<plistValue>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { kValue, kText, kKey };
  struct Frame {
    Kind kind;
    plistValue value;
    std::string key;  // dictionaries: the current key
    int nested = 0;   // text and keys: depth of the elements inside them
  };

  // Stops reading with the first error; expat may still hand over an event or two.
  void fail(std::string message) {
    if (!error_.empty()) return;
    error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  void push(std::string_view name, bool in_dict) {
    Frame f{.kind = Kind::kValue};
    // Only dictionaries and lists hold frames below them, and a key is no value.
    const bool key = in_dict && name == "key";
    if (!key && stack_.size() >= static_cast<size_t>(kPlistMaxDepth)) {
      fail(fmt::format("plist: nesting deeper than {} levels at line {}", kPlistMaxDepth,
                       XML_GetCurrentLineNumber(parser_)));
      return;
    }
    if (key) {
      f.kind = Kind::kKey;
    } else if (name == "dict") {
      f.value.kind = plistValue::Kind::kDict;
    } else if (name == "array") {
      f.value.kind = plistValue::Kind::kList;
    } else {
      f.kind = Kind::kText;
    }
    stack_.push_back(std::move(f));
  }

  XML_Parser parser_;
  bool in_plist_ = false;
  std::vector<Frame> stack_;
  std::optional<plistValue> root_;
  std::string error_;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

const plistValue* member(const plistValue& v, const std::string& key, plistValue::Kind kind) {
  if (v.kind != plistValue::Kind::kDict) return nullptr;
  auto it = v.dict.find(key);
  return it != v.dict.end() && it->second.kind == kind ? &it->second : nullptr;
}

}  // namespace

base::Result<plistValue> parseRoot(std::string_view xml) {
  if (xml.size() > static_cast<size_t>(INT_MAX)) return base::Fail("plist: too large");
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return base::Fail("plist: out of memory");
  Builder builder(parser.get());
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(
      parser.get(),
      [](void* b, const XML_Char* name, const XML_Char**) {
        static_cast<Builder*>(b)->Start(localName(name));
      },
      [](void* b, const XML_Char*) { static_cast<Builder*>(b)->End(); });
  XML_SetCharacterDataHandler(parser.get(), [](void* b, const XML_Char* s, int len) {
    static_cast<Builder*>(b)->Text(std::string_view(s, static_cast<size_t>(len)));
  });

  XML_SetSkippedEntityHandler(parser.get(), [](void* b, const XML_Char* name, int) {
    static_cast<Builder*>(b)->SkippedEntity(name);
  });

  XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // Reading stops once the root value is complete (expat then reports itself aborted).
  if (!builder.error().empty()) return base::Fail(builder.error());
  if (builder.root()) return std::move(*builder.root());
  if (status != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(parser.get());
    return base::Fail(fmt::format("plist: {} at line {}", XML_ErrorString(code),
                                  XML_GetCurrentLineNumber(parser.get())));
  }
  return base::Fail("plist: no value");
}

base::Result<std::vector<image>> parseImages(std::string_view xml) {
  auto root = parseRoot(xml);
  if (!root) return base::Fail(root.error());
  std::vector<image> out;
  const plistValue* images = member(*root, "images", plistValue::Kind::kList);
  if (!images) return out;
  for (const plistValue& item : images->list) {
    image img;
    if (const plistValue* path = member(item, "image-path", plistValue::Kind::kText)) {
      img.path = path->text;
    }
    if (const plistValue* entities = member(item, "system-entities", plistValue::Kind::kList)) {
      for (const plistValue& entity : entities->list) {
        const plistValue* mount = member(entity, "mount-point", plistValue::Kind::kText);
        if (mount && !mount->text.empty()) img.mounts.push_back(mount->text);
      }
    }
    out.push_back(std::move(img));
  }
  return out;
}

}  // namespace pelmora::installcode
