// The JSON reader and writer: any text that reads is written in our form, and that form reads
// back to the same form (a negative zero apart: -0 reads back as the integer 0). Records read
// from it write themselves and read back equal. The lazy reader reads padded text in place as
// it reads a copy, and walked whole it reads every text the parsed document reads, the same.

#include "internal/base/json.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

using namespace pelmora;
namespace json = base::json;

namespace {

// A record with a member of every kind the reader maps.
struct Every {
  std::string s;
  int64_t i = 0;
  uint32_t u = 0;
  int8_t small = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  std::vector<std::string> list;
  std::map<std::string, int64_t> counts;
  std::optional<bool> maybe;
  std::optional<std::vector<double>> numbers;
  json::Raw raw;
  json::Bytes bytes;
  std::vector<Every> children;
  bool operator==(const Every&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::F("s", &Every::s), json::F("i", &Every::i, json::kOmitEmpty), json::F("u", &Every::u),
      json::F("small", &Every::small), json::F("d", &Every::d), json::F("f", &Every::f),
      json::F("b", &Every::b, json::kOmitEmpty), json::F("list", &Every::list, json::kEmptyAsList),
      json::F("counts", &Every::counts), json::F("maybe", &Every::maybe),
      json::F("numbers", &Every::numbers, json::kEmptyAsList),
      json::F("raw", &Every::raw, json::kOmitEmpty), json::F("bytes", &Every::bytes),
      json::F("children", &Every::children, json::kOmitEmpty));
};

std::string Written(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  v.WriteTo(w);
  return out;
}

// Our compact form with every number -0 as 0: what the form reads back as.
std::string NegativeZeroAsZero(std::string_view form) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(form[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    in_string = c == '"';
    const bool lone_zero =
        c == '-' && i + 1 < form.size() && form[i + 1] == '0' &&
        (i + 2 == form.size() || form[i + 2] == ',' || form[i + 2] == ']' || form[i + 2] == '}');
    if (!lone_zero) out.push_back(c);
  }
  return out;
}

// Every value as this check sees it: strings decoded, integers within int64 by value, any
// other number as #.
std::string Seen(json::Lazy& v) {
  std::string out;
  if (v.IsObject()) {
    out += '{';
    v.ForEachMember([&](std::string_view name, json::Lazy& m) {
      out.append(name).append(":").append(Seen(m)).append(",");
    });
    return out + '}';
  }
  if (v.IsArray()) {
    out += '[';
    v.ForEachElement([&](json::Lazy& e) { out.append(Seen(e)).append(","); });
    return out + ']';
  }
  if (v.IsString()) return "\"" + std::string(v.String().value_or("<broken>")) + "\"";
  if (v.IsNull()) return "null";
  if (auto b = v.Bool()) return *b ? "true" : "false";
  if (auto i = v.Int()) return std::to_string(*i);
  return "#";
}

std::string Seen(const json::Value& v) {
  std::string out;
  if (v.IsObject()) {
    out += '{';
    v.ForEachMember([&](std::string_view name, const json::Value& m) {
      out.append(name).append(":").append(Seen(m)).append(",");
    });
    return out + '}';
  }
  if (v.IsArray()) {
    out += '[';
    v.ForEachElement([&](size_t, const json::Value& e) { out.append(Seen(e)).append(","); });
    return out + ']';
  }
  if (v.IsString()) return "\"" + std::string(v.StringOrEmpty()) + "\"";
  if (v.IsNull()) return "null";
  if (auto b = v.Bool()) return *b ? "true" : "false";
  if (auto i = v.Int()) return std::to_string(*i);
  return "#";
}

// The lazy reader on `text`: in place and from a copy alike, and where the document reads the
// text, the same values.
void CheckLazy(std::string_view text, const base::Result<json::Document>& doc) {
  json::LazyReader lazy;
  auto walk = [](std::string& seen) {
    return [&seen](json::Lazy& root) -> base::Status {
      seen = Seen(root);
      return {};
    };
  };
  std::string padded(text);
  padded.append(json::kPadding, '}');
  std::string in_place;
  std::string copied;
  const bool read_in_place =
      lazy.VisitPadded(std::string_view(padded.data(), text.size()), walk(in_place)).has_value();
  const bool read_copied = lazy.Visit(text, walk(copied)).has_value();
  if (read_in_place != read_copied || (read_copied && in_place != copied)) {
    fuzz::Broken("the lazy reader reads in place and by copy differently",
                 in_place + "\n" + copied);
  }
  if (!doc) return;
  if (!read_copied) fuzz::Broken("the lazy reader refuses a text the document reads");
  const std::string parsed = Seen(doc->Root());
  if (copied != parsed) fuzz::Broken("the lazy reader reads differently", copied + "\n" + parsed);
}

void CheckRecord(std::string_view text) {
  auto first = json::Decode<Every>(text);
  if (!first) return;
  const std::string once = json::Encode(*first);
  auto second = json::Decode<Every>(once);
  if (!second) fuzz::Broken("a written record does not read", once + "\n" + second.error().Text());
  if (!(*second == *first)) fuzz::Broken("a record read back differs", once);
  if (json::Encode(*second) != once)
    fuzz::Broken("a record writes differently the second time", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto doc = json::Document::Parse(text);

  CheckLazy(text, doc);
  if (!doc) return 0;

  const json::Value root = doc->Root();
  const std::string once = Written(root);
  auto again = json::Document::Parse(once);
  if (!again) fuzz::Broken("the written form does not read", once + "\n" + again.error().Text());
  const std::string twice = Written(again->Root());
  if (twice != NegativeZeroAsZero(once)) fuzz::Broken("the written form reads differently", once);

  // Members and elements by their exact text (raw members, window.json's members): each reads
  // alone as what it is within the whole.
  auto exact = [](const json::Value& v) {
    if (!v.HasSourceText()) fuzz::Broken("a child of the root has no text of its own");
    auto alone = json::Document::Parse(v.Text());
    if (!alone) fuzz::Broken("a member's own text does not read", v.Text());
    if (Written(alone->Root()) != Written(v)) fuzz::Broken("a member's own text differs", v.Text());
  };
  root.VisitMembers(&exact, true, [](void* f, std::string_view, const json::Value& v) {
    (*static_cast<decltype(exact)*>(f))(v);
  });
  root.VisitElements(&exact, true, [](void* f, size_t, const json::Value& v) {
    (*static_cast<decltype(exact)*>(f))(v);
  });

  CheckRecord(text);
  return 0;
}

void pelmora::fuzz::Generated(const Run& run) {
  // The deepest nesting the reader takes, and one level more.
  for (int depth : {1024, 1025}) run(std::string(depth, '[') + std::string(depth, ']'));
}
