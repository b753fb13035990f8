#include "internal/desktop/cli.h"

#include <dirent.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/fsx/fsx.h"
#include "internal/proc/proc.h"

extern char** environ;

namespace pelmora::desktop {

namespace {

std::string_view nameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

struct startAnswer {
  bool ok = false;
  struct data_ {
    std::string session_id;
    static constexpr auto kJsonFields =
        std::make_tuple(base::json::F("session_id", &data_::session_id));
  } data;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("ok", &startAnswer::ok),
                                                      base::json::F("data", &startAnswer::data));
};

struct sessionFile {
  std::string id;
  base::json::Raw ended_at;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &sessionFile::id), base::json::F("ended_at", &sessionFile::ended_at));
};

// session.json is a few members; anything larger is not one.
constexpr size_t kMaxSessionFile = 1 << 20;

}  // namespace

bool validSessionID(std::string_view id) {
  static const RE2 pattern{std::string(kSessionIDPattern)};
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view e = *it;
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
      return std::string(e.substr(name.size() + 1));
    }
  }
  return {};
}

std::vector<std::string> withEntries(const std::vector<std::string>& inherited,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string_view> all;
  all.reserve(inherited.size() + extra.size());
  for (const auto& e : inherited) all.emplace_back(e);
  for (const auto& e : extra) all.emplace_back(e);
  // Keep the last entry of each name, in the order the kept entries stood.
  std::set<std::string_view> seen;
  std::vector<bool> keep(all.size());
  for (size_t i = all.size(); i-- > 0;) keep[i] = seen.insert(nameOf(all[i])).second;
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) out.emplace_back(all[i]);
  }
  return out;
}

std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  return withEntries(own, extra);
}

std::string workDir(const std::string& dir) {
  if (dir.empty() || !fsx::MkdirAll(dir, 0755)) return {};
  return dir;
}

cliResult runCLI(base::Duration limit, const std::string& path, const std::string& dir,
                 const std::vector<std::string>& extraEnv, const std::vector<std::string>& args) {
  proc::Spec spec{
      .path = path,
      .args = args,
      .env = childEnv(extraEnv),
      .dir = workDir(dir),
      .drain = std::chrono::seconds(2),
      .leftover = kEngineLeftover,
  };
  proc::RunOptions opts{
      .ctx = base::Context::Background(), .timeout = limit, .stop_signal = SIGKILL};
  auto r = proc::Run(spec, opts);
  if (!r) return {.err = r.error()};
  cliResult out{.err = proc::OutputFailure(spec, opts, *r)};
  out.out = std::move(r->out);
  return out;
}

base::Result<std::string> runCLIFor(base::Duration limit, const std::string& path,
                                    const std::string& dir,
                                    const std::vector<std::string>& extraEnv,
                                    const std::vector<std::string>& args) {
  cliResult r = runCLI(limit, path, dir, extraEnv, args);
  if (r.err) return base::Fail(std::move(*r.err));
  return std::move(r.out);
}

base::Result<std::string> openSession(const std::string& path, const std::string& dir,
                                      const std::vector<std::string>& extraEnv,
                                      const cliRunner& run) {
  const cliRunner& cli = run ? run : cliRunner(runCLI);
  cliResult started = cli(kSessionCommandTimeout, path, dir, extraEnv,
                          {"session", "start", "--cursor", "--no-trace"});
  if (started.err) return base::Fail(std::move(*started.err));
  auto answer = base::json::Decode<startAnswer>(started.out);
  if (!answer || !answer->ok || !validSessionID(answer->data.session_id)) {
    return base::Fail("unreadable session start answer");
  }
  const std::string& id = answer->data.session_id;
  (void)cli(kSessionCommandTimeout, path, dir, extraEnv,
            {"cursor-overlay", "enable", "--fill", "#80f1d2", "--rim", "#0f6b3a", "--accent",
             "#0f6b3a", "--session", id});
  return id;
}

std::vector<std::string> staleSessions(const std::string& home) {
  std::vector<std::string> stale;
  if (home.empty()) return stale;
  const std::string sessions = fsx::Join(home, "sessions");
  DIR* d = ::opendir(sessions.c_str());
  if (d == nullptr) return stale;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The pattern also passes over ".", ".." and every other name beginning with a dot.
    if (!validSessionID(name)) continue;
    const std::string folder = fsx::Join(sessions, name);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = fsx::ReadFile(fsx::Join(folder, "session.json"), kMaxSessionFile);
    if (!text) continue;
    auto file = base::json::Decode<sessionFile>(*text);
    if (!file || file->id != name) continue;
    const std::string& ended = file->ended_at.text;
    if (ended.empty() || ended == "null" || ended == "\"\"") stale.push_back(name);
  }
  return stale;
}

}  // namespace pelmora::desktop
