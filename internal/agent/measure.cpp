// Measuring the engines: their status rows and the models they offer.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/app_server.h"
#include "internal/agent/checker.h"
#include "internal/apply/version.h"
#include "internal/base/json.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kShortLimit = 40s;
constexpr base::Duration kStatusLimit = 10s;
constexpr base::Duration kModelsLimit = 20s;
constexpr base::Duration kModelsFresh = 10min;
// Claude Code older than this cannot run the app's chat turns.
constexpr std::string_view kClaudeMinVersion = "2.1.317";
// The most models taken from Codex's list.
constexpr size_t kMaxCodexModels = 30;
constexpr size_t kMaxModelName = 40;

Row unknownRow(std::string id, std::string detail) {
  return Row{.ID = std::move(id), .Detail = std::move(detail)};
}

Row falseRow(std::string id, std::string version, std::string detail) {
  return Row{
      .ID = std::move(id), .OK = false, .Version = std::move(version), .Detail = std::move(detail)};
}

Row trueRow(std::string id, std::string version = {}) {
  return Row{.ID = std::move(id), .OK = true, .Version = std::move(version)};
}

struct statusAnswer {
  std::optional<bool> LoggedIn;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("loggedIn", &statusAnswer::LoggedIn));
};

// One entry of Codex's model list.
struct codexModel {
  std::string ID;
  std::string Model;
  std::string DisplayName;
  bool IsDefault = false;
  bool Hidden = false;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &codexModel::ID), base::json::F("model", &codexModel::Model),
      base::json::F("displayName", &codexModel::DisplayName),
      base::json::F("isDefault", &codexModel::IsDefault),
      base::json::F("hidden", &codexModel::Hidden));
};

struct codexModelList {
  std::vector<codexModel> Data;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("data", &codexModelList::Data));
};

// The rows' value of a row that says true.
bool isTrue(const Row& row) { return row.OK.has_value() && *row.OK; }

}  // namespace

bool claudeLoggedIn(std::string_view out, int status) {
  auto answer = base::json::Decode<statusAnswer>(out);
  if (answer && answer->LoggedIn) return *answer->LoggedIn;
  return status == 0;
}

ShortResult Checker::shortCommand(const base::Context& ctx, const std::string& exe,
                                  std::vector<std::string> args,
                                  std::vector<std::string> env) const {
  auto [limited, cancel] = base::WithTimeout(ctx, base::OrDefault(ShortLimit, kShortLimit));
  ShortResult r =
      runShort(limited, Sys.starter(),
               Cmd{.Path = exe, .Args = std::move(args), .Env = std::move(env), .Dir = Sys.Home});
  cancel();
  return r;
}

std::vector<Row> Checker::claudeRows(const base::Context& ctx) {
  const std::string exe = Sys.Find("claude");
  if (exe.empty()) {
    return {falseRow("claude_install", "", "not_found"), unknownRow("claude_login", "no_cli")};
  }
  const std::vector<std::string> extra = {"CLAUDE_CONFIG_DIR=" + Paths.Claude};
  std::vector<Row> rows;
  std::string version = Sys.version(ctx, exe, extra);
  if (version.empty()) {
    rows.push_back(falseRow("claude_install", "", "not_found"));
  } else if (apply::CompareVersions(version, kClaudeMinVersion) < 0) {
    rows.push_back(falseRow("claude_install", version, "too_old"));
  } else {
    rows.push_back(trueRow("claude_install", version));
  }
  ShortResult st = shortCommand(ctx, exe, {"auth", "status"}, Sys.ChildEnv(exe, extra));
  if (!st.Err) {
    rows.push_back(unknownRow("claude_login", "unknown"));
  } else if (claudeLoggedIn(st.Out, st.Status)) {
    rows.push_back(trueRow("claude_login"));
  } else {
    rows.push_back(falseRow("claude_login", "", "logged_out"));
  }
  return rows;
}

std::vector<Row> Checker::codexRows(const base::Context& ctx) {
  const std::string exe = Sys.Find("codex");
  if (exe.empty()) {
    return {falseRow("codex_install", "", "not_found"), unknownRow("codex_login", "no_cli"),
            unknownRow("codex_probe", "no_cli")};
  }
  const std::vector<std::string> extra = {"CODEX_HOME=" + Paths.Codex};
  std::vector<Row> rows;
  std::string version = Sys.version(ctx, exe, extra);
  if (version.empty()) {
    rows.push_back(falseRow("codex_install", "", "not_found"));
  } else {
    rows.push_back(trueRow("codex_install", version));
  }
  ShortResult st = shortCommand(ctx, exe, {"login", "status"}, Sys.ChildEnv(exe, extra));
  if (!st.Err) {
    rows.push_back(unknownRow("codex_login", "unknown"));
  } else if (st.Status == 0) {
    rows.push_back(trueRow("codex_login"));
  } else {
    rows.push_back(falseRow("codex_login", "", "logged_out"));
  }

  std::optional<ProbeRecord> rec = Probe ? Probe->Read() : std::nullopt;
  Row probe;
  if (!rec) {
    probe = unknownRow("codex_probe", "not_run");
  } else if (version.empty() || rec->Version != version) {
    // A version that cannot be read is never the tested one.
    probe = unknownRow("codex_probe", "version_changed");
  } else if (rec->OK) {
    probe = trueRow("codex_probe", rec->Version);
  } else {
    probe = falseRow("codex_probe", rec->Version, "failed");
  }
  if (!probe.OK.has_value() && Probe && Probe->Unfinished(version)) {
    probe = falseRow("codex_probe", version, "unfinished");
  }
  rows.push_back(std::move(probe));
  return rows;
}

Measured Checker::MeasureEngine(const base::Context& ctx, std::string_view engine) {
  Measured m;
  if (engine == "claude") {
    m.Rows = claudeRows(ctx);
    if (isTrue(m.Rows[0])) m.Info = claudeModels();
  } else if (engine == "codex") {
    m.Rows = codexRows(ctx);
    const Row& install = m.Rows[0];
    const Row& login = m.Rows[1];
    if (isTrue(install) && isTrue(login)) {
      m.Info = codexEngine(ctx, Sys.Find("codex"), install.Version);
    } else {
      forgetCodexModels();
    }
  }
  return m;
}

std::optional<EngineInfo> Checker::codexEngine(const base::Context& ctx, const std::string& codex,
                                               const std::string& version) {
  const std::string key = codex + "|" + version;
  {
    std::lock_guard lk(mu_);
    if (cache_.has && cache_.key == key &&
        clock().Now() - cache_.at < base::OrDefault(ModelsFresh, kModelsFresh)) {
      return cache_.info;
    }
  }

  auto [limited, cancel] = base::WithTimeout(ctx, base::OrDefault(ModelsLimit, kModelsLimit));
  auto server = startAppServer(limited, Sys.starter(), codex,
                               Sys.ChildEnv(codex, {"CODEX_HOME=" + Paths.Codex}), Sys.Home);
  if (!server) {
    cancel();
    return std::nullopt;
  }
  codexModelList list;
  base::Status asked = (*server)->call(limited, "model/list", base::json::Raw{"{}"}, list);
  (*server)->close();
  cancel();
  if (!asked) return std::nullopt;

  EngineInfo info;
  for (const auto& entry : list.Data) {
    if (info.Models.size() >= kMaxCodexModels) break;
    const std::string& id = entry.ID.empty() ? entry.Model : entry.ID;
    if (entry.Hidden || !modelIDPattern(id)) continue;
    const bool named = !entry.DisplayName.empty() && entry.DisplayName.size() <= kMaxModelName;
    info.Models.push_back(
        Model{.ID = id, .Name = named ? entry.DisplayName : id, .IsDefault = entry.IsDefault});
  }
  std::lock_guard lk(mu_);
  cache_ = modelCache{.has = true, .key = key, .at = clock().Now(), .info = info};
  return info;
}

void Checker::forgetCodexModels() {
  std::lock_guard lk(mu_);
  cache_ = modelCache{};
}

StatusFn Checker::statusCheck(const std::string& engine, const std::string& exe,
                              const std::string& extra) const {
  const bool codex = engine == "codex";
  Cmd cmd{.Path = exe,
          .Args = codex ? std::vector<std::string>{"login", "status"}
                        : std::vector<std::string>{"auth", "status"},
          .Env = Sys.ChildEnv(exe, {extra}),
          .Dir = Sys.Home};
  return [cmd = std::move(cmd), start = Sys.starter(), codex,
          limit = base::OrDefault(StatusLimit, kStatusLimit)](const base::Context& ctx) {
    auto [limited, cancel] = base::WithTimeout(ctx, limit);
    ShortResult r = runShort(limited, start, cmd);
    cancel();
    if (!r.Err) return statusReading{};
    return statusReading{.ok = true,
                         .loggedIn = codex ? r.Status == 0 : claudeLoggedIn(r.Out, r.Status)};
  };
}

base::Clock& Checker::clock() const { return Clock ? *Clock : base::RealClock(); }

void Checker::log(const std::string& line) const {
  if (Log) Log(line);
}

}  // namespace pelmora::agent
