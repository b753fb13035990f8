#include "internal/testkit/standins.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"

namespace pelmora::testkit {

namespace standin {

std::string AnswersFile(std::string_view dir, std::string_view tool) {
  return std::string(dir) + "/" + std::string(tool) + ".answers.jsonl";
}

std::string UsedFile(std::string_view dir, std::string_view tool) {
  return std::string(dir) + "/" + std::string(tool) + ".answers.used";
}

std::string DirFromEnv() {
  const char* d = ::getenv("PELMORA_STANDIN_DIR");
  if (d != nullptr && *d != '\0') return d;
  const char* home = ::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.standins";
  return {};
}

std::string Quote(std::string_view text) {
  std::string out;
  base::json::AppendString(out, text, kJsonOptions);
  return out;
}

std::string EncodeCall(const StandInCall& call) { return base::json::Encode(call, kJsonOptions); }

StandInCall DecodeCall(std::string_view line) {
  auto call = base::json::Decode<StandInCall>(line);
  if (!call || call->tool.empty()) {
    throw std::runtime_error("stand-in calls: not a call: " + std::string(line));
  }
  return *std::move(call);
}

std::string EncodeAnswer(const StandInAnswer& a) { return base::json::Encode(a, kJsonOptions); }

StandInAnswer DecodeAnswer(std::string_view line) {
  auto a = base::json::Decode<StandInAnswer>(line);
  if (!a)
    throw std::runtime_error("stand-in answers: " + a.error().Text() + ": " + std::string(line));
  return *std::move(a);
}

bool Matches(const StandInAnswer& a, const std::vector<std::string>& args) {
  if (a.args && *a.args != args) return false;
  if (!a.contains.empty()) {
    bool found = false;
    for (const auto& arg : args) found = found || arg.find(a.contains) != std::string::npos;
    if (!found) return false;
  }
  return true;
}

std::optional<std::string> PickRule(
    const std::string& dir, std::string_view tool,
    const std::function<std::optional<int>(std::string_view line)>& match) {
  std::string path = AnswersFile(dir, tool);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // also releases the lock
  } closer{fd};
  ::flock(fd, LOCK_EX);
  std::vector<long> used;
  std::string usedPath = UsedFile(dir, tool);
  if (auto u = ReadText(usedPath)) {
    for (const auto& line : Lines(*u)) used.push_back(std::strtol(line.c_str(), nullptr, 10));
  }
  auto rules = Lines(ReadText(path).value_or(""));
  used.resize(rules.size(), 0);
  for (size_t i = 0; i < rules.size(); ++i) {
    std::optional<int> times = match(rules[i]);
    if (!times || (*times > 0 && used[i] >= *times)) continue;
    ++used[i];
    std::string out;
    for (long n : used) out += std::to_string(n) + "\n";
    WriteText(usedPath, out, 0644);
    return rules[i];
  }
  return std::nullopt;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}

void AppendLine(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  ::flock(fd, LOCK_EX);
  std::string buf(line);
  buf += '\n';
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("write " + path + ": " + std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);  // also releases the lock
}

std::string ReadAppended(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  // Stand-ins append whole lines under an exclusive lock; a shared one never sees half a line.
  ::flock(fd, LOCK_SH);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace standin

struct StandIns::Env {
  explicit Env(const std::string& dir) : var("PELMORA_STANDIN_DIR", dir) {}
  ScopedEnv var;
};

StandIns::StandIns(std::string dir, bool export_env) : dir_(std::move(dir)) {
  MakeDir(dir_, 0755);
  if (export_env) env_ = std::make_unique<Env>(dir_);
}

StandIns::~StandIns() = default;

void StandIns::Answer(std::string_view tool, const StandInAnswer& answer) const {
  standin::AppendLine(standin::AnswersFile(dir_, tool), standin::EncodeAnswer(answer));
}

std::vector<StandInCall> StandIns::Calls() const {
  std::vector<StandInCall> calls;
  std::string text = standin::ReadAppended(dir_ + "/" + std::string(standin::kCallsFile));
  for (const auto& line : Lines(text)) calls.push_back(standin::DecodeCall(line));
  return calls;
}

std::vector<StandInCall> StandIns::Calls(std::string_view tool) const {
  std::vector<StandInCall> out;
  for (auto& c : Calls()) {
    if (c.tool == tool) out.push_back(std::move(c));
  }
  return out;
}

bool StandIns::WaitForCalls(std::string_view tool, size_t n,
                            std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Calls(tool).size() >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pelmora::testkit
