#include "cmd/pelmora-app/window/winfile.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "internal/agent/models.h"
#include "internal/appchat/manager.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::cmd {
namespace {

constexpr double kEps = 0.000001;
// window.json is a few hundred bytes; anything far larger is not ours to parse.
constexpr size_t kMaxFile = 1 << 20;

// The parsed file when it reads and is one JSON object.
std::optional<base::json::Document> readObject(const std::string& dir) {
  auto text = fsx::ReadFile(windowFile(dir), kMaxFile);
  if (!text) return std::nullopt;
  auto doc = base::json::Document::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  return std::move(*doc);
}

std::string savedText(const std::string& dir, std::string_view name) {
  auto doc = readObject(dir);
  if (!doc) return "";
  auto v = doc->Root().Member(name);
  if (!v || !v->IsString()) return "";
  return std::string(*v->String());
}

}  // namespace

bool isEngineID(std::string_view id) {
  return std::ranges::find(agent::EngineIDs, id) != agent::EngineIDs.end();
}

winSize zoomMin(double z) {
  return {static_cast<int>(std::ceil(kWinMinWidth * z - kEps)),
          static_cast<int>(std::ceil(kWinMinHeight * z - kEps))};
}

double zoomSnap(double saved) {
  if (!std::isfinite(saved) || saved <= 0) return 1;
  double best = kZoomSteps[0];
  for (double s : kZoomSteps) {
    // Steps go up, so a tie keeps the smaller one.
    if (std::abs(s - saved) < std::abs(best - saved)) best = s;
  }
  return best;
}

double zoomStep(int step, double current) {
  if (step == 0) return 1;
  if (!std::isfinite(current) || current <= 0) current = 1;
  if (step < 0) {
    double out = kZoomSteps[0];
    for (double s : kZoomSteps) {
      if (s < current - kEps) out = s;
    }
    return out;
  }
  for (double s : kZoomSteps) {
    if (s > current + kEps) return s;
  }
  return std::end(kZoomSteps)[-1];
}

double zoomFit(int areaW, int areaH, double z) {
  if (areaW < 1 || areaH < 1 || z <= 1 + kEps) return z;
  for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it) {
    double s = *it;
    if (s > z + kEps || s < 1 - kEps) continue;
    auto m = zoomMin(s);
    if (m.w <= areaW && m.h <= areaH) return s;
  }
  return 1;
}

std::string zoomText(double z) {
  std::string out;
  base::json::AppendDouble(out, z);
  return out;
}

std::string windowFile(const std::string& dir) { return fsx::Join(dir, "window.json"); }

base::Status saveWindow(std::mutex& mu, const std::string& dir, std::string_view name,
                        std::string_view json) {
  std::lock_guard lk(mu);
  return saveWindowLocked(dir, name, json);
}

base::Status saveWindowLocked(const std::string& dir, std::string_view name,
                              std::string_view json) {
  // Members as their exact text, so members this program does not know pass through as they
  // stood; of duplicate names the last wins, as the reader takes it.
  std::map<std::string, std::string, std::less<>> members;
  if (auto doc = readObject(dir)) {
    doc->Root().VisitMembers(&members, true,
                             [](void* ctx, std::string_view k, const base::json::Value& v) {
                               (*static_cast<decltype(members)*>(ctx))[std::string(k)] = v.Text();
                             });
  }
  members[std::string(name)] = std::string(json);
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
  if (auto st = fsx::MkdirAll(dir, 0700); !st) return st;
  const std::string path = windowFile(dir);
  return fsx::WriteFileAtomic(path, out, 0600, path + ".tmp");
}

std::optional<std::string> windowFileTrouble(const std::string& dir) {
  const std::string path = windowFile(dir);
  auto text = fsx::ReadFile(path, kMaxFile);
  if (!text) {
    if (text.error().Is(fsx::kNotExist)) return std::nullopt;
    return "창 설정 파일을 못 읽음: " + text.error().Text();
  }
  auto doc = base::json::Document::Parse(*text);
  if (!doc) return "창 설정 파일을 못 읽음: " + path + ": " + doc.error().Text();
  if (!doc->Root().IsObject()) return "창 설정 파일을 못 읽음: " + path + ": 객체가 아님";
  return std::nullopt;
}

double savedZoom(const std::string& dir) {
  auto doc = readObject(dir);
  if (!doc) return 1;
  auto v = doc->Root().Member("zoom");
  if (!v) return 1;
  auto n = v->Number();
  if (!n) return 1;
  return zoomSnap(*n);
}

std::string savedTheme(const std::string& dir) { return savedText(dir, "theme"); }
std::string savedHead(const std::string& dir) { return savedText(dir, "head"); }

std::string savedMember(const std::string& dir, std::string_view name) {
  auto doc = readObject(dir);
  if (!doc) return "";
  auto v = doc->Root().Member(name);
  if (!v) return "";
  return v->Text();
}

bool knownTheme(std::string_view theme) {
  return theme == "light" || theme == "dark" || theme == "system";
}

bool knownHead(std::string_view head) { return head == "pelmora" || isEngineID(head); }

base::Status setTheme(std::mutex& mu, const std::string& dir, std::string_view theme) {
  if (!knownTheme(theme)) return base::Fail("모르는 밝기");
  std::string json;
  base::json::Writer(json).String(theme);
  return saveWindow(mu, dir, "theme", json);
}

base::Status setChatHead(std::mutex& mu, const std::string& dir, std::string_view head) {
  if (!knownHead(head)) return base::Fail(appchat::kBad);
  std::string json;
  base::json::Writer(json).String(head);
  return saveWindow(mu, dir, "head", json);
}

std::string chatHead(const std::string& dir,
                     const std::function<std::vector<std::string>()>& chatEngines) {
  if (auto head = savedHead(dir); knownHead(head)) return head;
  if (!chatEngines) return "pelmora";
  auto engines = chatEngines();
  if (engines.empty()) return "pelmora";
  if (isEngineID(engines.front())) return engines.front();
  return std::string(agent::EngineIDs[0]);
}

}  // namespace pelmora::cmd
