#include "internal/agent/paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "internal/agent/instructions.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/fsx/fsx.h"
#include "internal/state/rename.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kRemoveAttempts = 5;
constexpr base::Duration kRemovePause = 20ms;

// Error numbers as error kinds, so an error keeps its number for errnoText. Kinds are compared
// by address: one table for the whole process.
constexpr int kErrnoCount = 256;
struct errnoKinds {
  std::array<std::string, kErrnoCount> texts;
  std::array<base::ErrorKind, kErrnoCount> kinds;
  errnoKinds() {
    for (int i = 0; i < kErrnoCount; ++i) {
      char buf[256];
      std::string text = strerror_r(i, buf, sizeof buf);
      // As the system's own short texts read: "permission denied", "input/output error".
      if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' &&
          !(text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
      }
      texts[static_cast<size_t>(i)] = std::move(text);
      kinds[static_cast<size_t>(i)] = base::ErrorKind{texts[static_cast<size_t>(i)]};
    }
  }
};

const errnoKinds& errnos() {
  static const errnoKinds table;
  return table;
}

// The tool-server file.
struct mcpServer {
  std::map<std::string, std::string> headers;
  std::string type;
  std::string url;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("headers", &mcpServer::headers),
                                                      base::json::F("type", &mcpServer::type),
                                                      base::json::F("url", &mcpServer::url));
};
struct mcpFile {
  std::map<std::string, mcpServer> mcpServers;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("mcpServers", &mcpFile::mcpServers));
};

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Whether the file can be read and holds exactly data.
bool holds(const std::string& path, std::string_view data) {
  auto got = fsx::ReadFile(path, data.size());
  return got && *got == data;
}

// Writes data to a new temporary file beside path and moves it over path.
base::Status replace(const std::string& path, std::string_view data, const RenameFn& rename) {
  std::string tmp = fmt::format("{}/.{}.{}", dirName(path), baseName(path), base::NewID());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Fail(osError(errno, "open", tmp));
  std::optional<base::Error> err;
  if (!fsx::WriteAll(fd, data) || ::fsync(fd) != 0) err = osError(errno, "write", tmp);
  if (::close(fd) != 0 && !err) err = osError(errno, "close", tmp);
  if (!err && ::chmod(tmp.c_str(), kFileMode) != 0) err = osError(errno, "chmod", tmp);
  if (!err) {
    auto moved = rename ? rename(tmp, path) : state::Rename(tmp, path);
    if (moved) return {};
    err = moved.error();
  }
  ::unlink(tmp.c_str());
  return base::Fail(*err);
}

}  // namespace

base::Error osError(int errnum, std::string_view op, std::string_view path) {
  std::string text;
  if (errnum > 0 && errnum < kErrnoCount) {
    const auto& e = errnos();
    text = fmt::format("{} {}: {}", op, path, e.texts[static_cast<size_t>(errnum)]);
    return base::Error(e.kinds[static_cast<size_t>(errnum)], std::move(text));
  }
  return base::Error(fmt::format("{} {}: errno {}", op, path, errnum));
}

std::string errnoText(const base::Error& err) {
  const auto& e = errnos();
  for (size_t i = 1; i < e.kinds.size(); ++i) {
    if (err.Is(e.kinds[i])) return e.texts[i];
  }
  return "other";
}

Paths layout(std::string_view root) {
  Paths p;
  p.Root = std::string(root);
  p.Claude = fsx::Join(root, "claude");
  p.Codex = fsx::Join(root, "codex");
  p.Work = fsx::Join(root, "work");
  p.Prompt = fsx::Join(fsx::Join(root, "prompts"), "claude.md");
  p.MCP = fsx::Join(root, "mcp.json");
  return p;
}

Paths NewPaths(std::string_view appDir) { return layout(fsx::Join(appDir, "engines")); }

std::string Paths::promptsDir() const { return dirName(Prompt); }

base::Status Paths::EnsureDirs() const {
  for (const std::string& dir : {Root, Claude, Codex, Work, promptsDir()}) {
    if (auto made = fsx::MkdirAll(dir, kDirMode); !made) return made;
  }
  return {};
}

base::Status Paths::Ensure(std::string_view mcpURL) const {
  if (auto made = EnsureDirs(); !made) return made;
  if (auto wrote = writeIfChanged(Prompt, kRunInstructions); !wrote) return wrote;
  return writeIfChanged(MCP, mcpJSON(mcpURL));
}

std::string mcpJSON(std::string_view url) {
  mcpFile f;
  f.mcpServers["pelmora"] = mcpServer{
      .headers = {{"Authorization", "Bearer ${PELMORA_RUN_TOKEN}"}},
      .type = "http",
      .url = std::string(url),
  };
  return base::json::Encode(f);
}

base::Status writeIfChanged(const std::string& path, std::string_view data,
                            const RenameFn& rename) {
  if (holds(path, data)) return {};
  auto wrote = replace(path, data, rename);
  if (wrote || holds(path, data)) return {};
  return wrote;
}

base::Result<TempFile> tempFile(const std::string& dir, std::string_view pattern) {
  auto star = pattern.rfind('*');
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0;; ++attempt) {
    std::string path = fsx::Join(dir, fmt::format("{}{}{}", prefix, base::NewID(), suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      // The file-creation mask must not leave it other than private.
      if (::fchmod(fd, kFileMode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return base::Fail(osError(err, "chmod", path));
      }
      return TempFile{.Path = std::move(path), .Fd = fd};
    }
    if (errno != EEXIST || attempt >= 100) return base::Fail(osError(errno, "open", path));
  }
}

namespace {

// A new file made by `make` in the prompts folder, holding `content`.
RunPrompt writeRunFile(std::string_view pattern, std::string_view content, const TempMaker& make,
                       const Paths& p) {
  auto made = (make ? make : TempMaker(tempFile))(p.promptsDir(), pattern);
  if (!made) return RunPrompt{.Err = base::Fail(made.error())};
  RunPrompt r{.Path = made->Path};
  bool wrote = fsx::WriteAll(made->Fd, content);
  int write_err = errno;
  bool closed = ::close(made->Fd) == 0;
  int close_err = errno;
  if (!wrote) {
    r.Err = base::Fail(osError(write_err, "write", r.Path));
  } else if (!closed) {
    r.Err = base::Fail(osError(close_err, "close", r.Path));
  }
  return r;
}

}  // namespace

RunPrompt writeRunPrompt(std::string_view memo, const TempMaker& make, const Paths& p) {
  std::string_view fixed = kRunInstructions;
  while (fixed.ends_with('\n')) fixed.remove_suffix(1);
  return writeRunFile("run-*.md", fmt::format("{}\n\n{}", fixed, memo), make, p);
}

RunPrompt writeRunMCP(std::string_view url, const TempMaker& make, const Paths& p) {
  return writeRunFile("run-*.json", mcpJSON(url), make, p);
}

base::Status removeRunPrompt(const std::string& path, base::Duration pause) {
  if (pause <= base::Duration::zero()) pause = kRemovePause;
  base::Error last("");
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(pause);
    if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
    last = osError(errno, "remove", path);
  }
  return base::Fail(last);
}

dirListing readDir(const std::string& dir) {
  dirListing out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    out.Err = osError(errno, "open", dir);
    return out;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) out.Err = osError(errno, "readdirent", dir);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.Entries.push_back(dirEntry{.Name = std::string(name), .Dir = is_dir});
  }
  ::closedir(d);
  return out;
}

base::Status sweepRunPrompts(const std::string& prompts,
                             const std::function<dirListing(const std::string&)>& list,
                             base::Duration pause) {
  dirListing listing = list(prompts);
  if (listing.Err && listing.Entries.empty() && listing.Err->Is(errnos().kinds[ENOENT])) return {};
  std::optional<base::Error> remembered = listing.Err;
  for (const auto& entry : listing.Entries) {
    if (entry.Dir || entry.Name.size() < 4 || !entry.Name.starts_with("run-") ||
        !(entry.Name.ends_with(".md") || entry.Name.ends_with(".json"))) {
      continue;
    }
    if (auto removed = removeRunPrompt(fsx::Join(prompts, entry.Name), pause); !removed) {
      remembered = removed.error();
    }
  }
  if (remembered) return base::Fail(errnoText(*remembered));
  return {};
}

base::Status Paths::SweepRunPrompts() const { return sweepRunPrompts(promptsDir(), readDir); }

}  // namespace pelmora::agent
