#include "internal/base/json_lazy.h"

#include <simdjson.h>

#include <algorithm>
#include <deque>
#include <new>

#include "internal/base/json_mend.h"
#include "internal/base/json_value.h"

namespace pelmora::base::json {

namespace od = simdjson::ondemand;

static_assert(sizeof(od::value) <= 24 && alignof(od::value) <= 8);
static_assert(std::is_trivially_destructible_v<od::value>);
static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

namespace lazy {

// The deepest container a walk enters, as the parsed document's limit.
constexpr uint32_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;
// The first room the parser makes, in bytes of text.
constexpr size_t kFirstCapacity = 64 << 10;

struct State {
  od::parser parser;
  od::document doc;
  std::string_view text;  // the text being read, followed by kPadding readable bytes
  std::string copy;       // the padded copy of a text that needs one
  // Strings decoded after their escaped lone surrogates were mended, for as long as the text is
  // read.
  std::deque<std::string> mended;
  simdjson::error_code fault = simdjson::SUCCESS;  // the first fault of the text met
  bool rootWalked = false;                         // the root object or array was walked to its end

  // Records a failure of a read: another kind of value is no fault of the text.
  void note(simdjson::error_code e) {
    if (fault == simdjson::SUCCESS && e != simdjson::INCORRECT_TYPE &&
        e != simdjson::NUMBER_OUT_OF_RANGE) {
      fault = e;
    }
  }

  // Decodes the string whose raw text (between the quotes, padding behind) is `raw` onto the
  // end of `out`; false, `out` as it was, when an escape is broken.
  bool decode(std::string_view raw, std::string& out) const {
    const size_t at = out.size();
    bool ok = false;
    // The decoded text is never longer than its raw text; simdjson writes up to its padding
    // beyond the end.
    out.resize_and_overwrite(at + raw.size() + simdjson::SIMDJSON_PADDING, [&](char* p, size_t) {
      // A long text goes into memory mapped at once, mostly fresh.
      if (raw.size() >= kLargeMessage) {
        PreferLargePages(p + at, raw.size());
        MapForWriting(p + at, raw.size());
      }
      auto* dst = reinterpret_cast<uint8_t*>(p + at);
      std::string_view decoded;
      ok = !parser.unescape(od::raw_json_string(reinterpret_cast<const uint8_t*>(raw.data())), dst)
                .get(decoded);
      return ok ? at + decoded.size() : at;
    });
    return ok;
  }

  // `raw` decoded with its escaped lone surrogates read as U+FFFD; false when that does not
  // mend it.
  bool decodeMended(std::string_view raw, std::string& out) const {
    std::string quoted;
    quoted.reserve(raw.size() + 2 + kPadding);
    quoted.append("\"").append(raw).append("\"");
    const size_t n = quoted.size();
    quoted.append(kPadding, '\0');
    if (!mend::ReplaceLoneSurrogates(quoted, n)) return false;
    return decode(std::string_view(quoted.data() + 1, n - 2), out);
  }

  // The string `literal` (with its quotes) decoded and kept while the text is read, for a
  // string simdjson refused: mended when its only fault is a lone surrogate.
  std::optional<std::string_view> mendedString(std::string_view literal) {
    std::string& s = mended.emplace_back();
    if (literal.size() < 2 || !decodeMended(literal.substr(1, literal.size() - 2), s)) {
      mended.pop_back();
      return std::nullopt;
    }
    return s;
  }
};

// What Lazy and LazyString keep to themselves, for the functions below.
struct Access {
  static od::value& value(Lazy& v) { return *std::launder(reinterpret_cast<od::value*>(v.value_)); }
  static Lazy root(State* state) { return Lazy(state); }
  static Lazy child(const Lazy& parent, od::value v) {
    Lazy out(parent.state_);
    out.root_ = false;
    out.depth_ = parent.depth_ + 1;
    new (out.value_) od::value(v);
    return out;
  }
  static uint32_t depth(const Lazy& v) { return v.depth_; }
  static LazyString string(std::string_view raw, const State* state) {
    return LazyString(raw, state);
  }

  // Calls fn(V&) with what `v` reads: the document or a value within it.
  template <class F>
  static auto with(Lazy& v, F&& fn) {
    if (v.root_) return fn(v.state_->doc);
    return fn(value(v));
  }
};

namespace {

// A string's text without the quotes, from its token (which may have white space behind it).
std::string_view Unquoted(std::string_view token) {
  token = mend::Trimmed(token);
  return token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
}

template <class V>
bool Is(V& v, od::json_type want) {
  od::json_type t;
  return !v.type().get(t) && t == want;
}

template <class V>
std::optional<std::string_view> StringOf(State& st, V& v) {
  std::string_view s;
  simdjson::error_code e = v.get_string().get(s);
  if (e == simdjson::SUCCESS) return s;
  if (e == simdjson::STRING_ERROR) {
    // The token is found again by the value's own position, read or not.
    if (auto mended = st.mendedString(mend::Trimmed(v.raw_json_token()))) return mended;
  }
  st.note(e);
  return std::nullopt;
}

template <class V>
std::optional<std::string_view> SourceOf(State& st, V& v) {
  od::json_type t;
  simdjson::error_code e = v.type().get(t);
  std::string_view raw;
  if (e == simdjson::SUCCESS && t == od::json_type::object) {
    od::object o;
    e = v.get_object().get(o);
    if (e == simdjson::SUCCESS) e = o.raw_json().get(raw);
  } else if (e == simdjson::SUCCESS && t == od::json_type::array) {
    od::array a;
    e = v.get_array().get(a);
    if (e == simdjson::SUCCESS) e = a.raw_json().get(raw);
  } else if (e == simdjson::SUCCESS) {
    raw = v.raw_json_token();
  }
  if (e != simdjson::SUCCESS) {
    st.note(e);
    return std::nullopt;
  }
  return mend::Trimmed(raw);
}

// The decoded name of a member whose name simdjson refused (a lone surrogate in it); `raw` is
// where the name begins, after its quote.
std::optional<std::string_view> MendedName(State& st, const char* raw) {
  const char* open = raw - 1;
  const char* end = st.text.data() + st.text.size();
  return st.mendedString(std::string_view(open, mend::SkipString(open, end) - open));
}

// Whether a walk may enter `container`; a fault of the text otherwise.
bool MayEnter(State& st, const Lazy& container) {
  if (Access::depth(container) <= kMaxDepth) return true;
  st.note(simdjson::DEPTH_ERROR);
  return false;
}

template <class V>
bool MembersOf(State& st, V& v, const Lazy& self, void* ctx, Lazy::MemberFn fn) {
  if (!MayEnter(st, self)) return false;
  od::object obj;
  if (simdjson::error_code e = v.get_object().get(obj)) {
    st.note(e);
    return false;
  }
  for (auto result : obj) {
    od::field f;
    if (simdjson::error_code e = std::move(result).get(f)) {
      st.note(e);
      return false;
    }
    // Decoding the name lets go of where it stands.
    const char* raw = f.key().raw();
    std::string_view name;
    if (simdjson::error_code e = f.unescaped_key().get(name)) {
      std::optional<std::string_view> mended;
      if (e == simdjson::STRING_ERROR) mended = MendedName(st, raw);
      if (!mended) {
        st.note(e);
        return false;
      }
      name = *mended;
    }
    Lazy child = Access::child(self, f.value());
    fn(ctx, name, child);
    if (st.fault != simdjson::SUCCESS) return false;
  }
  if (Access::depth(self) == 1) st.rootWalked = true;
  return true;
}

template <class V>
bool ElementsOf(State& st, V& v, const Lazy& self, void* ctx, Lazy::ElementFn fn) {
  if (!MayEnter(st, self)) return false;
  od::array arr;
  if (simdjson::error_code e = v.get_array().get(arr)) {
    st.note(e);
    return false;
  }
  for (auto result : arr) {
    od::value element;
    if (simdjson::error_code e = std::move(result).get(element)) {
      st.note(e);
      return false;
    }
    Lazy child = Access::child(self, element);
    fn(ctx, child);
    if (st.fault != simdjson::SUCCESS) return false;
  }
  if (Access::depth(self) == 1) st.rootWalked = true;
  return true;
}

}  // namespace
}  // namespace lazy

using lazy::Access;

// --- LazyString -------------------------------------------------------------------------------

bool LazyString::AppendTo(std::string& out) const {
  if (state_ == nullptr) return true;
  return state_->decode(raw_, out) || state_->decodeMended(raw_, out);
}

// --- Lazy ---------------------------------------------------------------------------------------

bool Lazy::IsNull() {
  // The literal itself is checked, not only its first letter.
  return Access::with(*this, [](auto& v) {
    bool null = false;
    return !v.is_null().get(null) && null;
  });
}
bool Lazy::IsString() {
  return Access::with(*this, [](auto& v) { return lazy::Is(v, od::json_type::string); });
}
bool Lazy::IsArray() {
  return Access::with(*this, [](auto& v) { return lazy::Is(v, od::json_type::array); });
}
bool Lazy::IsObject() {
  return Access::with(*this, [](auto& v) { return lazy::Is(v, od::json_type::object); });
}

std::optional<bool> Lazy::Bool() {
  return Access::with(*this, [this](auto& v) -> std::optional<bool> {
    bool b;
    if (simdjson::error_code e = v.get_bool().get(b)) {
      state_->note(e);
      return std::nullopt;
    }
    return b;
  });
}

std::optional<int64_t> Lazy::Int() {
  return Access::with(*this, [this](auto& v) -> std::optional<int64_t> {
    int64_t i;
    if (simdjson::error_code e = v.get_int64().get(i)) {
      state_->note(e);
      return std::nullopt;
    }
    return i;
  });
}

std::optional<std::string_view> Lazy::String() {
  return Access::with(*this, [this](auto& v) { return lazy::StringOf(*state_, v); });
}

std::optional<LazyString> Lazy::Undecoded() {
  return Access::with(*this, [this](auto& v) -> std::optional<LazyString> {
    od::raw_json_string raw;
    if (simdjson::error_code e = v.get_raw_json_string().get(raw)) {
      state_->note(e);
      return std::nullopt;
    }
    return Access::string(lazy::Unquoted(v.raw_json_token()), state_);
  });
}

std::optional<std::string_view> Lazy::Source() {
  return Access::with(*this, [this](auto& v) { return lazy::SourceOf(*state_, v); });
}

bool Lazy::VisitMembers(void* ctx, MemberFn fn) {
  return Access::with(*this, [&](auto& v) { return lazy::MembersOf(*state_, v, *this, ctx, fn); });
}

bool Lazy::VisitElements(void* ctx, ElementFn fn) {
  return Access::with(*this, [&](auto& v) { return lazy::ElementsOf(*state_, v, *this, ctx, fn); });
}

// --- LazyReader -------------------------------------------------------------------------------

LazyReader::LazyReader(size_t keepBelow)
    : keepBelow_(keepBelow), state_(std::make_unique<lazy::State>()) {}
LazyReader::~LazyReader() = default;

Status LazyReader::visit(std::string_view text, bool padded, void* ctx,
                         Status (*fn)(void*, Lazy&)) {
  lazy::State& st = *state_;
  st.fault = simdjson::SUCCESS;
  st.rootWalked = false;
  st.mended.clear();
  // simdjson validates the UTF-8 itself; the repairing copy is made only when it fails.
  auto parse = [&](std::string_view input) {
    st.text = input;
    // Room for the starts of as many containers as a walk may enter (simdjson's checks count
    // them in its own builds with assertions).
    if (st.parser.capacity() < input.size()) {
      // At least room for the lines of an ordinary turn, so that they do not grow it one by one.
      const size_t capacity = std::max(input.size(), lazy::kFirstCapacity);
      if (simdjson::error_code e = st.parser.allocate(capacity, lazy::kMaxDepth + 1)) return e;
    }
    return st.parser.iterate(input.data(), input.size(), input.size() + kPadding).get(st.doc);
  };
  auto copied = [&](bool repair) {
    mend::Load(text, st.copy, repair);
    const size_t n = st.copy.size();
    st.copy.append(kPadding, '\0');
    return std::string_view(st.copy.data(), n);
  };
  // White space at the end is left out: simdjson reads a literal at the root (true, false,
  // null) only when nothing follows it. What stands behind a text is readable all the same.
  while (!text.empty() && mend::IsJSONSpace(text.back())) text.remove_suffix(1);
  // simdjson checks that the brackets of a text balance only when the byte after it is '}'
  // (as a guard against reading on into such padding); such a text is read from a copy, padded
  // with zeros, so that what follows a text never changes how it reads.
  if (padded && (text.empty() || text.data()[text.size()] == '}')) padded = false;
  simdjson::error_code e = parse(padded ? text : copied(false));
  if (e == simdjson::UTF8_ERROR) e = parse(copied(true));
  Status result;
  if (e == simdjson::SUCCESS) {
    Lazy root = Access::root(&st);
    result = fn(ctx, root);
    if (st.fault == simdjson::SUCCESS && st.rootWalked) {
      const char* rest = nullptr;
      if (st.doc.current_location().get(rest) == simdjson::SUCCESS) st.fault = simdjson::TAPE_ERROR;
    }
    e = st.fault;
  }
  if (e != simdjson::SUCCESS)
    result = std::unexpected(mend::SyntaxError(simdjson::error_message(e)));
  if (st.parser.capacity() >= keepBelow_ || st.copy.capacity() >= keepBelow_) {
    state_ = std::make_unique<lazy::State>();
  }
  return result;
}

}  // namespace pelmora::base::json
