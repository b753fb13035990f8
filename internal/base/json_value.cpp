#include "internal/base/json_value.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "internal/base/json_mend.h"
#include "internal/base/json_writer.h"
#include "internal/base/text.h"

namespace pelmora::base::json {

namespace dom = simdjson::dom;
using mend::IsJSONSpace;
using mend::Load;
using mend::ReplaceLoneSurrogates;
using mend::SkipString;
using mend::Trimmed;

static_assert(sizeof(dom::element) <= 16 && alignof(dom::element) <= 8);
static_assert(std::is_trivially_copyable_v<dom::element>);
static_assert(std::is_trivially_destructible_v<dom::element>);

namespace {

// A thread's parser keeps its buffers for the next document only up to this size, so one
// huge message does not pin its memory for the life of the thread.
constexpr size_t kKeepBytes = size_t{1} << 20;

const dom::element& El(const unsigned char* storage) {
  return *std::launder(reinterpret_cast<const dom::element*>(storage));
}

// --- finding the exact input text of members ------------------------------------------------
// The input has been accepted by simdjson, so these scanners trust its structure.

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsJSONSpace(*p)) ++p;
  return p;
}

// The bytes a container skip must look at.
constexpr std::array<bool, 256> kContainerBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
  return t;
}();

const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return end;
  if (*p == '"') return SkipString(p, end);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      if (!kContainerBytes[static_cast<unsigned char>(*p)]) {
        ++p;
        continue;
      }
      char c = *p;
      if (c == '"') {
        p = SkipString(p, end);
        continue;
      }
      ++p;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return p;
      }
    }
    return end;
  }
  while (p < end && *p != ',' && *p != '}' && *p != ']' && !IsJSONSpace(*p)) ++p;
  return p;
}

// Walks the members or elements of a container in step with simdjson's iteration.
class SourceCursor {
 public:
  explicit SourceCursor(std::string_view container)
      : p_(container.data() + 1), end_(container.data() + container.size()) {}

  std::string_view NextMember() {
    p_ = SkipSeparators(p_);
    p_ = SkipString(p_, end_);  // the name
    p_ = SkipSpace(p_, end_);
    if (p_ < end_ && *p_ == ':') ++p_;
    return NextValue();
  }

  std::string_view NextElement() {
    p_ = SkipSeparators(p_);
    return NextValue();
  }

 private:
  const char* SkipSeparators(const char* p) {
    while (p < end_ && (IsJSONSpace(*p) || *p == ',')) ++p;
    return p;
  }
  std::string_view NextValue() {
    const char* start = SkipSpace(p_, end_);
    p_ = SkipValue(start, end_);
    return std::string_view(start, p_ - start);
  }

  const char* p_;
  const char* end_;
};

// --- writing a DOM value anew ---------------------------------------------------------------

void WriteElement(Writer& w, const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      w.BeginArray();
      for (dom::element child : dom::array(e.get_array().value_unsafe())) WriteElement(w, child);
      w.EndArray();
      return;
    case dom::element_type::OBJECT:
      w.BeginObject();
      for (dom::key_value_pair kv : dom::object(e.get_object().value_unsafe())) {
        w.Key(kv.key);
        WriteElement(w, kv.value);
      }
      w.EndObject();
      return;
    case dom::element_type::INT64:
      w.Int(e.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
      w.Uint(e.get_uint64().value_unsafe());
      return;
    case dom::element_type::DOUBLE:
      w.Double(e.get_double().value_unsafe());
      return;
    case dom::element_type::STRING:
      w.String(e.get_string().value_unsafe());
      return;
    case dom::element_type::BOOL:
      w.Bool(e.get_bool().value_unsafe());
      return;
    case dom::element_type::NULL_VALUE:
      w.Null();
      return;
  }
}

// --- parsing ----------------------------------------------------------------------------------

// An integer literal simdjson refuses because it fits neither int64 nor uint64, read as the
// double nearest to it (any JSON reader of doubles takes it so, and our own writer writes
// doubles from 2^63 up to 1e21 in plain decimal). simdjson has no option for it and fails the
// whole text, so such literals are rewritten in place, at their own length, as the digits of
// that double with an exponent, padded with blanks: 123456789012345678901 becomes
// "12345678901234568e4  ". The original text goes back once the text has been parsed, so
// members carried through as raw text keep their digits.
struct Widened {
  size_t at;
  std::string text;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `literal` (an optional minus, then digits without a leading zero) lies beyond 64
// bits and its nearest double, which goes to `out`, is finite.
bool WiderThan64Bits(std::string_view literal, double& out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  bool beyond = false;
  if (literal[0] == '-') {
    int64_t v;
    beyond = std::from_chars(first, last, v).ec == std::errc::result_out_of_range;
  } else {
    uint64_t v;
    beyond = std::from_chars(first, last, v).ec == std::errc::result_out_of_range;
  }
  if (!beyond) return false;
  auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last;
}

// The shortest digits of `v` (|v| >= 2^63) as "<digits>e<exponent>", or empty text when that
// is longer than `room`.
std::string ExponentForm(double v, size_t room) {
  char sci[40];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string_view t(sci, end - sci);  // [-]d[.ddd]e+XX
  size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(t.data() + e + 2, t.data() + t.size(), exponent);  // always e+, |v| >= 1
  const size_t mantissa = digits.size() - (digits[0] == '-' ? 1 : 0);
  std::string out = digits + "e" + std::to_string(exponent - static_cast<int>(mantissa - 1));
  if (out.size() > room) return {};
  return out;
}

// Rewrites every integer literal of buf[0, n) that lies beyond 64 bits as above, keeping the
// originals in `saved`. Answers whether anything changed.
bool WidenIntegers(std::string& buf, size_t n, std::vector<Widened>& saved) {
  const char* data = buf.data();
  const char* end = data + n;
  auto delimits = [](char c) {
    return IsJSONSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
  };
  bool changed = false;
  for (const char* p = data; p < end;) {
    if (*p == '"') {
      p = SkipString(p, end);
      continue;
    }
    if (!(*p == '-' || IsDigit(*p)) || (p > data && !delimits(p[-1]))) {
      ++p;
      continue;
    }
    const char* q = p + (*p == '-' ? 1 : 0);
    const char* digits = q;
    while (q < end && IsDigit(*q)) ++q;
    std::string_view literal(p, q - p);
    const bool plain = q - digits >= 19 && *digits != '0' && (q == end || delimits(*q));
    double v = 0;
    if (plain && WiderThan64Bits(literal, v)) {
      std::string form = ExponentForm(v, literal.size());
      if (!form.empty()) {
        const size_t at = static_cast<size_t>(p - data);
        saved.push_back({at, std::string(literal)});
        std::memcpy(buf.data() + at, form.data(), form.size());
        std::memset(buf.data() + at + form.size(), ' ', literal.size() - form.size());
        changed = true;
      }
    }
    p = q > p ? q : p + 1;
  }
  return changed;
}

std::unexpected<Error> SyntaxError(simdjson::error_code code) {
  return std::unexpected(mend::SyntaxError(simdjson::error_message(code)));
}

// Parses `text` into `parser`, using `buf` for the padded copy. On success `source` is the
// root value's exact text.
Result<dom::element> ParseText(std::string_view text, std::string& buf, dom::parser& parser,
                               std::string_view& source) {
  // simdjson validates UTF-8 itself; the repairing copy is made only when it fails.
  dom::element root;
  simdjson::error_code error = simdjson::SUCCESS;
  size_t n = 0;
  for (bool repair : {false, true}) {
    Load(text, buf, repair);
    n = buf.size();
    buf.append(simdjson::SIMDJSON_PADDING, '\0');
    error = parser.parse(buf.data(), n, false).get(root);
    if (error != simdjson::UTF8_ERROR) break;
  }
  // Escaped lone surrogates and integers beyond 64 bits are mended in turn, whichever simdjson
  // meets first.
  bool surrogates = false;
  bool integers = false;
  std::vector<Widened> widened;
  while (error == simdjson::STRING_ERROR || error == simdjson::NUMBER_ERROR) {
    bool mended = false;
    if (error == simdjson::STRING_ERROR && !surrogates) {
      surrogates = true;
      mended = ReplaceLoneSurrogates(buf, n);
    } else if (error == simdjson::NUMBER_ERROR && !integers) {
      integers = true;
      mended = WidenIntegers(buf, n, widened);
    }
    if (!mended) break;
    error = parser.parse(buf.data(), n, false).get(root);
  }
  if (error) return SyntaxError(error);
  // The parsed document holds its own copies of numbers and strings.
  for (const Widened& w : widened) std::memcpy(buf.data() + w.at, w.text.data(), w.text.size());
  source = Trimmed(std::string_view(buf.data(), n));
  return root;
}

struct ThreadParser {
  std::unique_ptr<dom::parser> parser;
  std::string buf;
  bool busy = false;
};

thread_local ThreadParser tls_parser;

}  // namespace

// --- Value ------------------------------------------------------------------------------------

Value::Value(const dom::element& element, std::string_view source) : source_(source) {
  new (element_) dom::element(element);
}

Type Value::type() const {
  switch (El(element_).type()) {
    case dom::element_type::ARRAY:
      return Type::kArray;
    case dom::element_type::OBJECT:
      return Type::kObject;
    case dom::element_type::INT64:
      return Type::kInt;
    case dom::element_type::UINT64:
      return Type::kUint;
    case dom::element_type::DOUBLE:
      return Type::kDouble;
    case dom::element_type::STRING:
      return Type::kString;
    case dom::element_type::BOOL:
      return Type::kBool;
    case dom::element_type::NULL_VALUE:
      return Type::kNull;
  }
  return Type::kNull;
}

bool Value::IsNumber() const {
  Type t = type();
  return t == Type::kInt || t == Type::kUint || t == Type::kDouble;
}

std::string_view Value::TypeName() const {
  switch (type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "a boolean";
    case Type::kInt:
    case Type::kUint:
    case Type::kDouble:
      return "a number";
    case Type::kString:
      return "a string";
    case Type::kArray:
      return "an array";
    case Type::kObject:
      return "an object";
  }
  return "a value";
}

std::optional<bool> Value::Bool() const {
  bool v;
  if (El(element_).get_bool().get(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> Value::Int() const {
  const dom::element& e = El(element_);
  if (e.type() == dom::element_type::DOUBLE) return std::nullopt;
  int64_t v;
  if (e.get_int64().get(v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> Value::Uint() const {
  const dom::element& e = El(element_);
  if (e.type() == dom::element_type::DOUBLE) return std::nullopt;
  uint64_t v;
  if (e.get_uint64().get(v)) return std::nullopt;
  return v;
}

std::optional<double> Value::Number() const {
  double v;
  if (El(element_).get_double().get(v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> Value::String() const {
  std::string_view v;
  if (El(element_).get_string().get(v)) return std::nullopt;
  return v;
}

std::optional<Value> Value::Member(std::string_view name) const {
  dom::object obj;
  if (El(element_).get_object().get(obj)) return std::nullopt;
  std::optional<dom::element> exact;
  std::optional<dom::element> folded;
  for (dom::key_value_pair kv : obj) {
    if (kv.key == name) {
      exact = kv.value;
    } else if (text::EqualFoldASCII(kv.key, name)) {
      folded = kv.value;
    }
  }
  if (exact) return Value(*exact, {});
  if (folded) return Value(*folded, {});
  return std::nullopt;
}

size_t Value::Size() const {
  const dom::element& e = El(element_);
  if (e.is_object()) return e.get_object().value_unsafe().size();
  if (e.is_array()) return e.get_array().value_unsafe().size();
  return 0;
}

void Value::VisitMembers(void* ctx, bool want_source, MemberFn fn) const {
  dom::object obj;
  if (El(element_).get_object().get(obj)) return;
  if (want_source && HasSourceText()) {
    SourceCursor cursor(source_);
    for (dom::key_value_pair kv : obj) fn(ctx, kv.key, Value(kv.value, cursor.NextMember()));
    return;
  }
  for (dom::key_value_pair kv : obj) fn(ctx, kv.key, Value(kv.value, {}));
}

void Value::VisitElements(void* ctx, bool want_source, ElementFn fn) const {
  dom::array arr;
  if (El(element_).get_array().get(arr)) return;
  size_t i = 0;
  if (want_source && HasSourceText()) {
    SourceCursor cursor(source_);
    for (dom::element e : arr) fn(ctx, i++, Value(e, cursor.NextElement()));
    return;
  }
  for (dom::element e : arr) fn(ctx, i++, Value(e, {}));
}

std::string Value::Text() const {
  if (HasSourceText()) return std::string(source_);
  std::string out;
  Writer w(out);
  WriteTo(w);
  return out;
}

void Value::WriteTo(Writer& w) const { WriteElement(w, El(element_)); }

dom::element Value::Dom() const { return El(element_); }

// --- Document ---------------------------------------------------------------------------------

struct Document::State {
  dom::parser parser;
  std::string buf;
  dom::element root;
  std::string_view source;
};

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text) {
  auto state = std::make_unique<State>();
  auto root = ParseText(text, state->buf, state->parser, state->source);
  if (!root) return std::unexpected(root.error());
  state->root = *root;
  return Document(std::move(state));
}

Value Document::Root() const { return Value(state_->root, state_->source); }

// --- decoding with the thread's parser --------------------------------------------------------

namespace detail {

Status ParseAndVisit(std::string_view text, void* ctx, Status (*fn)(void*, const Value&)) {
  ThreadParser nested;
  // A decoder that parses again from inside a decode (a custom codec reading embedded JSON)
  // must not reuse the buffers the outer decode is reading.
  ThreadParser& slot = tls_parser.busy ? nested : tls_parser;
  slot.busy = true;
  if (!slot.parser) slot.parser = std::make_unique<dom::parser>();

  Status result;
  std::string_view source;
  Result<dom::element> root = ParseText(text, slot.buf, *slot.parser, source);
  if (root) {
    result = fn(ctx, Value(*root, source));
  } else {
    result = std::unexpected(root.error());
  }

  if (slot.buf.capacity() > kKeepBytes) std::string().swap(slot.buf);
  if (slot.parser->capacity() > kKeepBytes) slot.parser.reset();
  slot.busy = false;
  return result;
}

}  // namespace detail

}  // namespace pelmora::base::json
