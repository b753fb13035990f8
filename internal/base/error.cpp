#include "internal/base/error.h"

namespace pelmora::base {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(const ErrorKind& kind) : text_(kind.name), kind_(&kind) {}

Error::Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  Error e;
  e.text_.reserve(prefix.size() + 2 + cause.text_.size());
  e.text_.append(prefix).append(": ").append(cause.text_);
  e.causes_.push_back(std::make_shared<const Error>(cause));
  return e;
}

Error Error::Wrapping(const ErrorKind& kind, std::string text, const Error& cause) {
  Error e(kind, std::move(text));
  e.causes_.push_back(std::make_shared<const Error>(cause));
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  Error e;
  for (auto& err : errors) {
    if (!e.text_.empty()) e.text_ += '\n';
    e.text_ += err.text_;
    e.causes_.push_back(std::make_shared<const Error>(std::move(err)));
  }
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  if (kind_ == &kind) return true;
  for (const auto& c : causes_) {
    if (c->Is(kind)) return true;
  }
  return false;
}

}  // namespace pelmora::base
