#include "internal/link/frames.h"

#include <array>
#include <utility>

#include "internal/base/json.h"

namespace pelmora::link {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 7> kSpaceKinds = {
    "space_watch", "space_tabs", "space_close", "space_front",
    "space_snap",  "space_shot", "space_pin",
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One parse answers whether the text is JSON at all and whether it is an object.
base::Result<json::Document> parseObject(std::string_view msg, std::string_view notObject) {
  auto doc = json::Document::Parse(msg);
  if (!doc || !doc->Root().IsObject()) return base::Fail(std::string(notObject));
  return doc;
}

void stringMember(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

}  // namespace

std::string HelloFrame(std::string_view token, std::string_view version, std::string_view os,
                       std::string_view name, std::string_view machine) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (!machine.empty()) stringMember(w, "machine", machine);
  if (!name.empty()) stringMember(w, "name", name);
  stringMember(w, "os", os);
  stringMember(w, "t", "hello");
  stringMember(w, "token", token);
  stringMember(w, "version", version);
  w.EndObject();
  return out;
}

std::string KindFrame(std::string_view kind) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "t", kind);
  w.EndObject();
  return out;
}

std::string DesktopStateFrame(std::string_view state) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("state");
  w.Raw(state);
  stringMember(w, "t", "desktop_state");
  w.EndObject();
  return out;
}

std::string PanelAckFrame(std::string_view reqId, bool ok, std::string_view error) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "t", "panel_send_ack");
  stringMember(w, "reqId", reqId);
  w.Key("ok");
  w.Bool(ok);
  if (!error.empty()) stringMember(w, "error", error);
  w.EndObject();
  return out;
}

std::string NotifyStatFrame(std::string_view what, std::string_view kind, std::string_view engine) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "t", "notify_stat");
  stringMember(w, "what", what);
  stringMember(w, "kind", kind);
  stringMember(w, "engine", engine);
  w.EndObject();
  return out;
}

std::string EnginesFrame(const std::map<std::string, std::string>& engines,
                         const std::map<std::string, std::vector<EngineModel>>& models) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("engines");
  w.BeginObject();
  for (const auto& [id, verdict] : engines) stringMember(w, id, verdict);
  w.EndObject();
  bool anyModels = false;
  for (const auto& [id, list] : models) {
    if (list.empty()) continue;
    if (!anyModels) {
      w.Key("models");
      w.BeginObject();
      anyModels = true;
    }
    w.Key(id);
    json::Write(w, list);
  }
  if (anyModels) w.EndObject();
  stringMember(w, "t", "engines_state");
  w.EndObject();
  return out;
}

std::string RunTokenFrame(std::string_view runId, const std::vector<std::string>& active,
                          std::string_view chatId, const std::vector<RunFile>& files,
                          const std::optional<RunTarget>& target, std::string_view engine) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "t", "run_token");
  stringMember(w, "runId", runId);
  w.Key("active");
  w.BeginArray();
  for (const std::string& id : active) w.String(id);
  w.EndArray();
  if (!chatId.empty()) stringMember(w, "chat", chatId);
  if (!files.empty()) {
    w.Key("files");
    json::Write(w, files);
  }
  if (target) {
    w.Key("target");
    json::Write(w, *target);
  }
  if (!engine.empty()) stringMember(w, "engine", engine);
  w.EndObject();
  return out;
}

std::string RunEndFrame(std::string_view runId, const std::optional<RunUsage>& usage) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "t", "run_end");
  stringMember(w, "runId", runId);
  if (usage) {
    w.Key("usage");
    json::Write(w, *usage);
  }
  w.EndObject();
  return out;
}

std::string ChatDelFrame(std::string_view chatId) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "chatId", chatId);
  stringMember(w, "t", "chat_del");
  w.EndObject();
  return out;
}

base::Result<std::string> MergeFrame(std::string_view kind, std::optional<std::string_view> id,
                                     std::string_view payload) {
  if (payload.size() < 2 || payload.front() != '{') {
    return base::Fail(std::string(kind) + " 는 JSON 객체여야 합니다");
  }
  std::string out;
  out.reserve(payload.size() + kind.size() + (id ? id->size() : 0) + 24);
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "t", kind);
  if (id) stringMember(w, "id", *id);
  // The head stays open; the payload's members follow it.
  std::string_view rest = payload.substr(1);
  size_t first = 0;
  while (first < rest.size() && isJSONSpace(rest[first])) ++first;
  if (first < rest.size() && rest[first] == '}') {
    out.push_back('}');
  } else {
    out.push_back(',');
    out.append(rest);
  }
  return out;
}

base::Result<std::string> QuickFrame(std::string_view msg) {
  if (msg.size() > kRelayLimit) return base::Fail("quick 이 너무 큽니다");
  auto doc = parseObject(msg, "quick 은 JSON 객체여야 합니다");
  if (!doc) return std::unexpected(doc.error());
  // Written anew like every frame of ours rather than passed on as the page wrote it; this
  // also leaves no invalid UTF-8, which would make the service drop the whole connection.
  std::string out;
  out.reserve(msg.size() + 24);
  json::Writer w(out);
  w.BeginObject();
  stringMember(w, "t", "quick");
  w.Key("msg");
  doc->Root().WriteTo(w);
  w.EndObject();
  return out;
}

base::Status CheckSpace(std::string_view msg) {
  if (msg.size() > kRelayLimit) return base::Fail("space 가 너무 큽니다");
  auto doc = parseObject(msg, "space 는 JSON 객체여야 합니다");
  if (!doc) return std::unexpected(doc.error());
  std::optional<json::Value> t = doc->Root().Member("t");
  if (!t || !t->IsString() || !IsSendableSpaceKind(t->StringOrEmpty())) {
    return base::Fail("보낼 수 없는 space 메시지입니다");
  }
  return {};
}

bool IsSendableSpaceKind(std::string_view kind) {
  for (std::string_view k : kSpaceKinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace pelmora::link
