#include "internal/agent/sys.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace pelmora::agent {

namespace {

// The engines' credentials and provider choices: they pass into engine environments although
// their names begin CLAUDE_ or CODEX_.
constexpr std::array<std::string_view, 18> kKeptEngineVars = {
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_OAUTH_SCOPES",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_SKIP_BEDROCK_AUTH",
    "CLAUDE_CODE_SKIP_VERTEX_AUTH",
    "CLAUDE_CODE_SKIP_FOUNDRY_AUTH",
    "CLAUDE_CODE_SKIP_MANTLE_AUTH",
    "CLAUDE_CODE_SKIP_ANTHROPIC_AWS_AUTH",
    "CLAUDE_CODE_SKIP_AWS_CRED_CACHE",
    "CODEX_API_KEY",
    "CODEX_ACCESS_TOKEN",
    "CODEX_CA_CERTIFICATE",
};

// Install folders in the home folder that come before the system ones.
constexpr std::array<std::string_view, 2> kHomeFirst = {".local/bin", ".claude/local"};
// The absolute install folders, under Sys::SystemRoot.
constexpr std::array<std::string_view, 3> kSystemDirs = {"/opt/homebrew/bin", "/usr/local/bin",
                                                         "/usr/bin"};
constexpr std::array<std::string_view, 7> kHomeAfter = {
    ".npm-global/bin",         ".bun/bin",     ".volta/bin",       ".asdf/shims",
    ".local/share/mise/shims", "Library/pnpm", ".local/share/pnpm"};
constexpr std::string_view kNvmVersions = ".nvm/versions/node";

// A path made lexically clean: repeated and trailing slashes, "." and resolvable ".." elements
// gone; "" becomes ".".
std::string clean(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

// A folder and a name joined with one slash and cleaned; an empty folder gives the name.
std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return clean(name);
  std::string p(dir);
  p += '/';
  p += name;
  return clean(p);
}

// The path without its last element, cleaned ("." for a bare name).
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean(path.substr(0, slash + 1));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view versionName(std::string_view match) {
  // ".../<version>/bin"
  match = match.substr(0, match.rfind('/'));
  auto slash = match.rfind('/');
  return slash == std::string_view::npos ? match : match.substr(slash + 1);
}

std::vector<uint64_t> versionKey(std::string_view name) {
  if (name.starts_with('v')) name.remove_prefix(1);
  std::vector<uint64_t> key;
  for (;;) {
    auto dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) n = 0;
    key.push_back(n);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return key;
}

// The entries matching <nvm versions>/*/bin, "*" standing for any one name (hidden ones
// included), in the order of numericDesc, names in ascending byte order among equals.
std::vector<std::string> nvmDirs(const std::string& versions) {
  std::vector<std::string> names;
  if (DIR* d = opendir(versions.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> matches;
  for (const auto& name : names) {
    std::string bin = versions + "/" + name + "/bin";
    struct stat st {};
    if (lstat(bin.c_str(), &st) == 0) matches.push_back(std::move(bin));
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const std::string& a, const std::string& b) { return numericDesc(a, b); });
  return matches;
}

}  // namespace

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> dirs;
  for (;;) {
    auto colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    if (!entry.empty()) dirs.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return dirs;
}

bool numericDesc(std::string_view a, std::string_view b) {
  auto ka = versionKey(versionName(a));
  auto kb = versionKey(versionName(b));
  size_t n = std::min(ka.size(), kb.size());
  for (size_t i = 0; i < n; ++i) {
    if (ka[i] != kb[i]) return ka[i] > kb[i];
  }
  return ka.size() > kb.size();
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

bool stripEnv(std::string_view name) {
  std::string up = upper(name);
  if (std::find(kKeptEngineVars.begin(), kKeptEngineVars.end(), up) != kKeptEngineVars.end()) {
    return false;
  }
  if (up.starts_with("CLAUDE_") || up.starts_with("CODEX_")) return true;
  return up == "CLAUDECODE" || up == "PELMORA_RUN_TOKEN" || up == "PATH";
}

std::vector<std::string> Sys::searchDirs() const {
  std::vector<std::string> dirs = splitPath(Getenv ? Getenv("PATH") : std::string());
  // Without a home folder the home-relative folders would be relative to whatever the working
  // folder is, and an executable found there could be anything: they are left out.
  const bool home = !Home.empty();
  if (home) {
    for (auto rel : kHomeFirst) dirs.push_back(join(Home, rel));
  }
  for (auto abs : kSystemDirs) dirs.push_back(clean(SystemRoot + std::string(abs)));
  if (home) {
    for (auto rel : kHomeAfter) dirs.push_back(join(Home, rel));
    for (auto& nvm : nvmDirs(join(Home, kNvmVersions))) dirs.push_back(std::move(nvm));
  }
  return dirs;
}

std::string Sys::Find(std::string_view name) const {
  for (const auto& dir : searchDirs()) {
    std::string candidate = join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> Sys::ChildEnv(std::string_view exe,
                                       const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  if (Environ) {
    for (auto& entry : Environ()) {
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      if (stripEnv(std::string_view(entry).substr(0, eq))) continue;
      env.push_back(std::move(entry));
    }
  }
  std::string path = "PATH=";
  std::unordered_set<std::string> seen;
  bool first = true;
  auto add = [&](std::string dir) {
    if (!seen.insert(dir).second) return;
    if (!first) path += ':';
    path += dir;
    first = false;
  };
  add(dirOf(exe));
  for (auto& dir : searchDirs()) add(std::move(dir));
  env.push_back(std::move(path));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

base::Result<std::shared_ptr<Proc>> Sys::start(const Cmd& cmd) const {
  return Spawn ? Spawn(cmd) : agent::Spawn(cmd);
}

Starter Sys::starter() const { return Spawn ? Spawn : Starter(agent::Spawn); }

}  // namespace pelmora::agent
