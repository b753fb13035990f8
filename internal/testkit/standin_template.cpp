#include "internal/testkit/standin_template.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "internal/base/json.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"

namespace pelmora::testkit::standin {
namespace {

class Expander {
 public:
  // values == nullptr: only checks the syntax.
  Expander(std::string_view text, const TemplateValues* values, bool in_input_answer)
      : s_(text), values_(values), in_input_answer_(in_input_answer) {}

  std::string Run() { return text(false); }

 private:
  [[noreturn]] void fail(std::string_view why) const {
    throw std::runtime_error("template \"" + std::string(s_) + "\": " + std::string(why));
  }

  // Text up to the end, or, inside a substitution, up to its closing brace (not taken).
  std::string text(bool nested) {
    std::string out;
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '$') {
        out += '$';
        i_ += 2;
        continue;
      }
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        i_ += 2;
        out += substitution();
        continue;
      }
      if (nested && c == '{') ++depth;
      if (nested && c == '}') {
        if (depth == 0) return out;
        --depth;
      }
      out += c;
      ++i_;
    }
    if (nested) fail("a \"${\" without its \"}\"");
    return out;
  }

  std::string substitution() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= 'a' && s_[i_] <= 'z') ++i_;
    std::string name(s_.substr(start, i_ - start));
    std::optional<std::string> param;
    if (i_ < s_.size() && s_[i_] == ':') {
      ++i_;
      param = text(true);
    }
    if (i_ >= s_.size() || s_[i_] != '}') fail("a \"${\" without its \"}\"");
    ++i_;
    return value(name, param);
  }

  std::string value(const std::string& name, const std::optional<std::string>& param) {
    static constexpr std::string_view kWithParam[] = {"arg", "after", "env", "file", "json"};
    static constexpr std::string_view kWithout[] = {"stdin", "id", "method", "line"};
    auto in = [&](const auto& names) {
      for (std::string_view n : names) {
        if (n == name) return true;
      }
      return false;
    };
    bool takes = in(kWithParam);
    if (!takes && !in(kWithout)) fail("unknown substitution ${" + name + "}");
    if (takes != param.has_value()) {
      fail("${" + name + (takes ? "} needs a value after a colon" : "} takes no value"));
    }
    if ((name == "id" || name == "method" || name == "line") && !in_input_answer_) {
      fail("${" + name + "} outside an answer to an input line");
    }
    int index = 0;
    if (name == "arg") {
      auto [end, ec] = std::from_chars(param->data(), param->data() + param->size(), index);
      if (ec != std::errc() || end != param->data() + param->size()) {
        fail("${arg:" + *param + "}: not a whole number");
      }
    }
    if (values_ == nullptr) return {};
    const auto& args = values_->args;
    if (name == "arg") {
      long at = index < 0 ? static_cast<long>(args.size()) + index : index;
      return at >= 0 && at < static_cast<long>(args.size()) ? args[static_cast<size_t>(at)] : "";
    }
    if (name == "after") {
      for (size_t k = 0; k < args.size(); ++k) {
        if (args[k] == *param) return k + 1 < args.size() ? args[k + 1] : "";
        if (args[k].starts_with(*param + "=")) return args[k].substr(param->size() + 1);
      }
      return {};
    }
    if (name == "env") {
      const char* v = ::getenv(param->c_str());
      return v == nullptr ? "" : v;
    }
    if (name == "file") return ReadText(*param).value_or("");
    if (name == "json") {
      std::string out;
      base::json::AppendString(out, *param, kJsonOptions);
      return out;
    }
    if (name == "stdin") return values_->input;
    if (name == "id") return values_->id;
    if (name == "method") return values_->method;
    return values_->line.value_or("");
  }

  std::string_view s_;
  size_t i_ = 0;
  const TemplateValues* values_;
  bool in_input_answer_;
};

}  // namespace

std::string Expand(std::string_view text, const TemplateValues& values) {
  return Expander(text, &values, values.line.has_value()).Run();
}

void CheckTemplate(std::string_view text, bool in_input_answer) {
  Expander(text, nullptr, in_input_answer).Run();
}

}  // namespace pelmora::testkit::standin
