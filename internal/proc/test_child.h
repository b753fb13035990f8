#pragma once

// Test-only helpers around the test child program (testdata/proc_test_child.cpp).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/proc/proc.h"

namespace pelmora::proc::testing {

inline const std::string kChildPath = PROC_TEST_CHILD;

inline Spec ChildSpec(std::vector<std::string> steps) {
  Spec s;
  s.path = kChildPath;
  s.args = std::move(steps);
  return s;
}

inline Spec PathSpec(std::string path) {
  Spec s;
  s.path = std::move(path);
  return s;
}

inline std::unique_ptr<Child> StartOrDie(const Spec& spec) {
  auto c = Child::Start(spec);
  if (!c) {
    std::fprintf(stderr, "start failed: %s\n", c.error().Text().c_str());
    std::abort();
  }
  return std::move(*c);
}

struct ReadResult {
  std::string text;
  ReadEnd end;
};

inline ReadResult ReadAllStdout(Child& c, const base::Context& ctx = {}) {
  ReadResult r;
  r.end = c.ReadStdout(ctx, [&](std::string_view s) { r.text.append(s); });
  return r;
}

// Reads standard output until `marker` has been seen, then stops reading (for good).
inline std::string ReadUntil(Child& c, std::string_view marker) {
  std::string text;
  c.ReadStdout({}, [&](std::string_view s) {
    text.append(s);
    if (text.find(marker) != std::string::npos) c.StopReading();
  });
  return text;
}

inline std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> parts;
  while (!s.empty()) {
    auto nul = s.find('\0');
    parts.emplace_back(s.substr(0, nul));
    s.remove_prefix(nul == std::string_view::npos ? s.size() : nul + 1);
  }
  return parts;
}

// A file of /proc, read whole; empty when it cannot be read (its process may end meanwhile).
inline std::string ReadProcFile(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether a process is gone: no such process, or a zombie nobody has reaped yet (orphans are
// reaped by whoever adopted them, which may be slow or never in a container).
inline bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string line = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (line.empty()) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// Waits until `done` holds, for what another process makes true on its own; false after the
// limit.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits for a process to be gone; false after the limit.
inline bool WaitGone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return WaitUntil([pid] { return Gone(pid); }, limit);
}

// Waits for a file to exist; false after the limit.
inline bool WaitFile(const std::string& path,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A temporary folder, removed with what is in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/proc_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// "0123456789" repeated to n bytes, as the child's `out` step writes.
inline std::string OutPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

// "A..Z" repeated to n bytes, as the child's `err` step writes.
inline std::string ErrPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

}  // namespace pelmora::proc::testing
