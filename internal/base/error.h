#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::base {

// The identity of a fixed error (pairing expired, link revoked, the update classes, ...).
// Kinds are compared by address: declare each one once, as an inline constant, and compare
// with Is(). The name is the text of an error made from the kind alone.
struct ErrorKind {
  std::string_view name;
};

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// An error as a value: a text, an optional kind and the errors it wraps.
// Copying is cheap (wrapped causes are shared). Thread-compatible.
class [[nodiscard]] Error {
 public:
  // A plain error with this text and no kind.
  explicit Error(std::string text);
  // The fixed error of this kind; its text is the kind's name.
  explicit Error(const ErrorKind& kind);
  // An error of this kind with its own text.
  Error(const ErrorKind& kind, std::string text);

  // "<prefix>: <cause text>", keeping the cause (and so its kind) reachable through Is().
  static Error Wrap(const Error& cause, std::string_view prefix);
  // An error of kind `kind` whose text is `text`, wrapping `cause` (for texts such as
  // "%w: %v", where the text is composed by the caller).
  static Error Wrapping(const ErrorKind& kind, std::string text, const Error& cause);
  // All errors joined, texts separated by a line break; Is() looks through each.
  static Error Join(std::vector<Error> errors);

  const std::string& Text() const { return text_; }
  const ErrorKind* Kind() const { return kind_; }

  // True when this error, or any error it wraps, has this kind.
  bool Is(const ErrorKind& kind) const;

 private:
  Error() = default;
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::vector<std::shared_ptr<const Error>> causes_;
};

inline bool Is(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

template <class T>
using Result = std::expected<T, Error>;
// The result of an operation that answers nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}

// The text of a failed status or result; empty when it succeeded.
template <class T>
std::string ErrorText(const std::expected<T, Error>& r) {
  return r ? std::string() : r.error().Text();
}

}  // namespace pelmora::base
