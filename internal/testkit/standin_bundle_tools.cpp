// The stand-in ditto and codesign: real copies and unpacking, and a signature check against a
// team marker inside the bundle.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testkit/files.h"
#include "internal/testkit/standin_tools.h"
#include "internal/testkit/standins.h"

extern char** environ;

namespace pelmora::testkit::standin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnzip = "/usr/bin/unzip";

// Runs a program with these arguments and our environment, its output dropped (ditto speaks
// for itself); its exit code, or 127 when it cannot start, 128 + signal when a signal ended it.
int runProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    std::fprintf(stderr, "ditto: cannot run %s: %s\n", path.c_str(), std::strerror(err));
    return 127;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string trimmed(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// The team of `certificate leaf[subject.OU] = "<team>"` in a requirement; empty when none.
std::string teamOf(const std::string& requirement) {
  static constexpr std::string_view kLeaf = "certificate leaf[subject.OU] = \"";
  auto at = requirement.find(kLeaf);
  if (at == std::string::npos) return {};
  at += kLeaf.size();
  auto end = requirement.find('"', at);
  return end == std::string::npos ? std::string() : requirement.substr(at, end - at);
}

}  // namespace

int Ditto(const std::vector<std::string>& args) {
  if (args.size() == 4 && args[0] == "-x" && args[1] == "-k") {
    const std::string& zip = args[2];
    const std::string& dst = args[3];
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return Fail(1, "ditto: " + dst + ": " + ec.message());
    // -o: overwrite without asking (unzip would otherwise wait on a prompt); -q: quiet.
    int rc = runProgram(kUnzip, {"-q", "-o", zip, "-d", dst});
    if (rc != 0) return Fail(1, "ditto: Couldn't read PKZip signature");
    return 0;
  }
  if (args.size() != 2 || args[0].starts_with("-") || args[1].starts_with("-")) {
    return Fail(1, "usage: ditto [ <options> ] src [ ... src ] dst");
  }
  const fs::path src = args[0];
  const fs::path dst = args[1];
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec || !fs::exists(st))
    return Fail(1, "ditto: " + src.string() + ": No such file or directory");
  // Like ditto, make the destination's missing parents.
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path(), ec);
  fs::copy(src, dst,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing,
           ec);
  if (ec) return Fail(1, "ditto: " + dst.string() + ": " + ec.message());
  return 0;
}

int Codesign(const std::vector<std::string>& args) {
  std::string requirement;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-R") requirement = args[i + 1];
  }
  if (args.empty() || args.front() != "--verify") {
    return Fail(1, "codesign: the stand-in only verifies");
  }
  const std::string& bundle = args.back();
  std::error_code ec;
  if (!fs::exists(bundle, ec)) return Fail(1, bundle + ": No such file or directory");
  auto marker = ReadText(bundle + "/Contents/_CodeSignature/team");
  if (!marker) return Fail(1, bundle + ": code object is not signed at all");
  std::string want = teamOf(requirement);
  if (!requirement.empty() && trimmed(*marker) != want) {
    return Fail(3, bundle + ": valid on disk\n" + bundle +
                       ": does not satisfy its designated Requirement\n"
                       "test-requirement: code failed to satisfy specified code requirement(s)");
  }
  return 0;
}

}  // namespace pelmora::testkit::standin
