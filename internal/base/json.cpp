#include "internal/base/json.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace pelmora::base::json::detail {

namespace {

std::string NumberText(const Value& v) {
  if (auto i = v.Int()) return std::to_string(*i);
  if (auto u = v.Uint()) return std::to_string(*u);
  std::string out;
  AppendDouble(out, v.Number().value_or(0));
  return out;
}

// Whether an integer member in [min, max] refuses a number read as a double for its form
// (1.5, or 1e2 for an integer of 100) rather than for its size (1e20, or its 21 digits).
bool RefusedForForm(const Value& v, double min, double max) {
  if (v.type() != Type::kDouble) return false;
  const double d = v.Number().value_or(0);
  return std::trunc(d) != d || (d >= min && d <= max);
}

}  // namespace

void DecodeState::Fail(std::string_view message) {
  if (error_) return;
  std::string path;
  for (const Segment& s : path_) {
    if (s.index == kKey) {
      if (!path.empty()) path.push_back('.');
      path.append(s.key);
    } else {
      fmt::format_to(std::back_inserter(path), "[{}]", s.index);
    }
  }
  error_.emplace(kTypeError, path.empty() ? fmt::format("json: {}", message)
                                          : fmt::format("json: {}: {}", path, message));
}

void DecodeState::Expected(std::string_view what, const Value& got) {
  if (error_) return;
  Fail(fmt::format("expected {}, got {}", what, got.TypeName()));
}

Status DecodeState::Result() && {
  if (error_) return std::unexpected(std::move(*error_));
  return {};
}

int FindField(const std::string_view* names, size_t n, std::string_view key) {
  for (size_t i = 0; i < n; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (text::EqualFoldASCII(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

void ReadBytes(const Value& v, Bytes& out, DecodeState& st) {
  auto s = v.String();
  if (!s) return st.Expected("a string of Base64", v);
  auto data = base64::DecodeStd(*s);
  if (!data) return st.Fail(fmt::format("expected standard Base64 text ({})", data.error().Text()));
  out.data = std::move(*data);
}

void ReadString(const Value& v, std::string& out, DecodeState& st) {
  auto s = v.String();
  if (!s) return st.Expected("a string", v);
  out.assign(s->data(), s->size());
}

void ReadBool(const Value& v, bool& out, DecodeState& st) {
  auto b = v.Bool();
  if (!b) return st.Expected("a boolean", v);
  out = *b;
}

void ReadDouble(const Value& v, double& out, DecodeState& st) {
  auto d = v.Number();
  if (!d) return st.Expected("a number", v);
  out = *d;
}

bool ReadInt64(const Value& v, int64_t min, int64_t max, int64_t& out, DecodeState& st) {
  if (!v.IsNumber()) {
    st.Expected("an integer", v);
    return false;
  }
  if (auto i = v.Int(); i && *i >= min && *i <= max) {
    out = *i;
    return true;
  }
  if (RefusedForForm(v, static_cast<double>(min), static_cast<double>(max))) {
    st.Fail(fmt::format("expected an integer without fraction or exponent, got {}", NumberText(v)));
  } else {
    st.Fail(fmt::format("expected an integer from {} to {}, got {}", min, max, NumberText(v)));
  }
  return false;
}

bool ReadUint64(const Value& v, uint64_t max, uint64_t& out, DecodeState& st) {
  if (!v.IsNumber()) {
    st.Expected("an integer", v);
    return false;
  }
  if (auto u = v.Uint(); u && *u <= max) {
    out = *u;
    return true;
  }
  if (RefusedForForm(v, 0, static_cast<double>(max))) {
    st.Fail(fmt::format("expected an integer without fraction or exponent, got {}", NumberText(v)));
  } else {
    st.Fail(fmt::format("expected an integer from 0 to {}, got {}", max, NumberText(v)));
  }
  return false;
}

}  // namespace pelmora::base::json::detail
