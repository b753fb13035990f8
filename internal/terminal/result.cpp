#include "internal/terminal/result.h"

namespace pelmora::base::json {

void Codec<terminal::Result>::Write(Writer& w, const terminal::Result& v) {
  w.BeginObject();
  w.Key("ok");
  w.Bool(v.OK);
  if (v.OK) {
    w.Key("data");
    w.BeginObject();
    for (const auto& [k, val] : v.Data) {
      w.Key(k);
      w.Raw(val.text.empty() ? "null" : val.text);
    }
    w.EndObject();
  } else {
    w.Key("error");
    w.String(v.Error);
    if (!v.Message.empty()) {
      w.Key("message");
      w.String(v.Message);
    }
  }
  w.EndObject();
}

namespace {
struct resultShape {
  bool ok = false;
  std::string error;
  std::string message;
  std::map<std::string, Raw> data;
  static constexpr auto kJsonFields =
      std::make_tuple(F("ok", &resultShape::ok), F("error", &resultShape::error),
                      F("message", &resultShape::message), F("data", &resultShape::data));
};
}  // namespace

Status Codec<terminal::Result>::Read(const Value& v, terminal::Result& out) {
  resultShape s;
  if (auto st = DecodeValue(v, s); !st) return st;
  out = terminal::Result{.OK = s.ok,
                         .Error = std::move(s.error),
                         .Message = std::move(s.message),
                         .Data = std::move(s.data)};
  return {};
}

}  // namespace pelmora::base::json
