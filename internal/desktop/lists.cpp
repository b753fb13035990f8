#include "internal/desktop/lists.h"

#include "internal/base/json.h"

namespace pelmora::desktop {

namespace {

namespace json = base::json;

// The members of an object by exact name, the last of equal names winning, in name order as the
// writer puts the members of a map.
std::map<std::string, json::Value, std::less<>> membersOf(const json::Value& obj) {
  std::map<std::string, json::Value, std::less<>> out;
  obj.ForEachMember([&](std::string_view name, const json::Value& v) {
    out.insert_or_assign(std::string(name), v);
  });
  return out;
}

std::string textMember(const json::Value& obj, std::string_view name) {
  auto m = obj.Member(name);
  if (!m) return {};
  return std::string(m->StringOrEmpty());
}

// Writes an object member by member, `replace` standing in for the member of that name.
void writeObject(json::Writer& w, const std::map<std::string, json::Value, std::less<>>& members,
                 std::string_view name, const std::function<void(json::Writer&)>& replace) {
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    if (k == name) {
      replace(w);
    } else {
      v.WriteTo(w);
    }
  }
  w.EndObject();
}

void writeList(json::Writer& w, const std::vector<json::Value>& items) {
  w.BeginArray();
  for (const auto& v : items) v.WriteTo(w);
  w.EndArray();
}

struct windowList {
  std::vector<json::Value> items;
  bool inObject = false;  // data is an object holding the list as `windows`
};

std::optional<windowList> windowsOf(const std::map<std::string, json::Value, std::less<>>& env) {
  auto data = env.find("data");
  if (data == env.end()) return std::nullopt;
  windowList out;
  json::Value list = data->second;
  if (!list.IsArray()) {
    if (!list.IsObject()) return std::nullopt;
    auto members = membersOf(list);
    auto w = members.find("windows");
    if (w == members.end() || !w->second.IsArray()) return std::nullopt;
    list = w->second;
    out.inObject = true;
  }
  bool ok = true;
  list.ForEachElement([&](size_t, const json::Value& v) {
    if (!v.IsObject()) ok = false;
    out.items.push_back(v);
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> filterApps(std::string_view envelope, const blockedFn& blocked) {
  auto doc = json::Document::Parse(envelope);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  auto env = membersOf(doc->Root());
  auto data = env.find("data");
  if (data == env.end() || !data->second.IsObject()) return std::nullopt;
  auto dataMembers = membersOf(data->second);
  auto apps = dataMembers.find("apps");
  if (apps == dataMembers.end() || !apps->second.IsArray()) return std::nullopt;

  std::vector<json::Value> kept;
  apps->second.ForEachElement([&](size_t, const json::Value& app) {
    std::string name, bundle;
    if (app.IsObject()) {
      name = textMember(app, "name");
      bundle = textMember(app, "bundle_id");
    }
    if (!blocked(name) && !blocked(bundle)) kept.push_back(app);
  });

  std::string out;
  json::Writer w(out);
  writeObject(w, env, "data", [&](json::Writer& w) {
    writeObject(w, dataMembers, "apps", [&](json::Writer& w) { writeList(w, kept); });
  });
  return out;
}

std::optional<std::vector<std::string>> recordWindows(
    std::string_view envelope, std::map<std::string, std::string, std::less<>>& windows) {
  auto doc = json::Document::Parse(envelope);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  auto list = windowsOf(membersOf(doc->Root()));
  if (!list) return std::nullopt;
  std::vector<std::string> apps;
  for (const auto& win : list->items) {
    std::string app = textMember(win, "app_name");
    std::string id = textMember(win, "id");
    if (!id.empty()) windows.insert_or_assign(id, app);
    apps.push_back(std::move(app));
  }
  return apps;
}

std::optional<filteredWindows> filterWindows(
    std::string_view envelope, std::map<std::string, std::string, std::less<>>& windows,
    const blockedFn& blocked) {
  auto doc = json::Document::Parse(envelope);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  auto env = membersOf(doc->Root());
  auto list = windowsOf(env);
  if (!list) return std::nullopt;

  filteredWindows out;
  out.before = list->items.size();
  std::vector<json::Value> kept;
  for (const auto& win : list->items) {
    std::string app = textMember(win, "app_name");
    std::string id = textMember(win, "id");
    if (!id.empty()) windows.insert_or_assign(id, app);
    if (!blocked(app)) kept.push_back(win);
  }
  out.kept = kept.size();

  json::Writer w(out.text);
  writeObject(w, env, "data", [&](json::Writer& w) {
    if (list->inObject) {
      writeObject(w, membersOf(env.at("data")), "windows",
                  [&](json::Writer& w) { writeList(w, kept); });
    } else {
      writeList(w, kept);
    }
  });
  return out;
}

answerData dataOf(std::string_view envelope) {
  answerData out;
  auto doc = json::Document::Parse(envelope);
  if (!doc || !doc->Root().IsObject()) return out;
  auto env = membersOf(doc->Root());
  auto data = env.find("data");
  if (data == env.end()) return out;
  out.raw = data->second.Text();
  if (!data->second.IsObject()) return out;
  out.app = textMember(data->second, "app");
  out.app_name = textMember(data->second, "app_name");
  out.snapshot_id = textMember(data->second, "snapshot_id");
  return out;
}

}  // namespace pelmora::desktop
