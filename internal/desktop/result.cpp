#include "internal/desktop/result.h"

#include "internal/desktop/tool_result.h"

namespace pelmora::desktop {

size_t size(const Result& r) {
  size_t n = 0;
  for (const auto& c : r.Content) n += c.Text.size() + c.Data.size();
  return n;
}

std::vector<Content> contentOf(const std::vector<contentItem>& items) {
  std::vector<Content> out;
  for (const auto& it : items) {
    if (out.size() >= kMaxResultItems) break;
    if (it.type == "text") {
      out.push_back({.Type = "text", .Text = it.text});
    } else if (it.type == "image") {
      out.push_back({.Type = "image", .Data = it.data, .MimeType = it.mimeType});
    }
  }
  return out;
}

}  // namespace pelmora::desktop

namespace pelmora::base::json {

namespace {

// A member read as text; absent or null leaves it as it was.
Status readText(const Value& obj, std::string_view name, std::string& out) {
  auto m = obj.Member(name);
  if (!m || m->IsNull()) return {};
  auto s = m->String();
  if (!s) return base::Fail(kTypeError, "json: " + std::string(name) + ": expected a string");
  out = *s;
  return {};
}

Status readBool(const Value& obj, std::string_view name, bool& out) {
  auto m = obj.Member(name);
  if (!m || m->IsNull()) return {};
  auto b = m->Bool();
  if (!b) return base::Fail(kTypeError, "json: " + std::string(name) + ": expected a boolean");
  out = *b;
  return {};
}

}  // namespace

void Codec<desktop::Content>::Write(Writer& w, const desktop::Content& v) {
  w.BeginObject();
  w.Key("type");
  if (v.Type == "image") {
    w.String("image");
    w.Key("data");
    w.String(v.Data);
    w.Key("mimeType");
    w.String(v.MimeType);
  } else {
    w.String("text");
    w.Key("text");
    w.String(v.Text);
  }
  w.EndObject();
}

Status Codec<desktop::Content>::Read(const Value& v, desktop::Content& out) {
  if (!v.IsObject()) return base::Fail(kTypeError, "json: expected an object");
  for (auto [name, field] : {std::pair{"type", &out.Type}, std::pair{"text", &out.Text},
                             std::pair{"data", &out.Data}, std::pair{"mimeType", &out.MimeType}}) {
    if (auto st = readText(v, name, *field); !st) return st;
  }
  return {};
}

void Codec<desktop::Result>::Write(Writer& w, const desktop::Result& v) {
  w.BeginObject();
  w.Key("ok");
  w.Bool(v.OK);
  if (v.OK) {
    w.Key("content");
    w.BeginArray();
    for (const auto& c : v.Content) json::Write(w, c);
    w.EndArray();
    if (v.IsError) {
      w.Key("isError");
      w.Bool(true);
    }
    if (!v.Via.empty()) {
      w.Key("via");
      w.String(v.Via);
    }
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

Status Codec<desktop::Result>::Read(const Value& v, desktop::Result& out) {
  if (!v.IsObject()) return base::Fail(kTypeError, "json: expected an object");
  if (auto st = readBool(v, "ok", out.OK); !st) return st;
  if (auto st = readBool(v, "isError", out.IsError); !st) return st;
  for (auto [name, field] : {std::pair{"error", &out.Error}, std::pair{"message", &out.Message},
                             std::pair{"via", &out.Via}}) {
    if (auto st = readText(v, name, *field); !st) return st;
  }
  if (auto m = v.Member("content"); m && !m->IsNull()) {
    if (auto st = DecodeValue(*m, out.Content); !st) return st;
  }
  return {};
}

}  // namespace pelmora::base::json
