#include "internal/testkit/standins.h"

#include <fcntl.h>
#include <simdjson.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += Quote(items[i]);
  }
  return out + "]";
}

simdjson::dom::object parseObject(simdjson::dom::parser& parser, std::string_view line) {
  simdjson::dom::object obj;
  if (parser.parse(simdjson::padded_string(line)).get(obj) != simdjson::SUCCESS) {
    throw std::runtime_error("stand-in file: not a JSON object: " + std::string(line));
  }
  return obj;
}

std::vector<std::string> stringList(simdjson::dom::array arr, std::string_view line) {
  std::vector<std::string> out;
  for (auto item : arr) {
    std::string_view s;
    if (item.get(s) != simdjson::SUCCESS) {
      throw std::runtime_error("stand-in file: not a text in a list: " + std::string(line));
    }
    out.emplace_back(s);
  }
  return out;
}

}  // namespace

std::string EncodeCall(const StandInCall& call) {
  return "{\"tool\":" + Quote(call.tool) + ",\"args\":" + quoteList(call.args) + "}";
}

StandInCall DecodeCall(std::string_view line) {
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, line);
  StandInCall call;
  std::string_view tool;
  simdjson::dom::array args;
  if (obj["tool"].get(tool) != simdjson::SUCCESS || obj["args"].get(args) != simdjson::SUCCESS) {
    throw std::runtime_error("stand-in calls: not a call: " + std::string(line));
  }
  call.tool = tool;
  call.args = stringList(args, line);
  return call;
}

std::string EncodeAnswer(const StandInAnswer& a) {
  std::string out = "{";
  if (a.args) out += "\"args\":" + quoteList(*a.args) + ",";
  if (!a.contains.empty()) out += "\"contains\":" + Quote(a.contains) + ",";
  out += "\"out\":" + Quote(a.out) + ",\"err\":" + Quote(a.err);
  out += ",\"exit\":" + std::to_string(a.exit_code);
  out += std::string(",\"hang\":") + (a.hang ? "true" : "false");
  out += ",\"times\":" + std::to_string(a.times) + "}";
  return out;
}

StandInAnswer DecodeAnswer(std::string_view line) {
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, line);
  StandInAnswer a;
  simdjson::dom::array args;
  if (obj["args"].get(args) == simdjson::SUCCESS) a.args = stringList(args, line);
  std::string_view s;
  if (obj["contains"].get(s) == simdjson::SUCCESS) a.contains = s;
  if (obj["out"].get(s) == simdjson::SUCCESS) a.out = s;
  if (obj["err"].get(s) == simdjson::SUCCESS) a.err = s;
  int64_t n = 0;
  if (obj["exit"].get(n) == simdjson::SUCCESS) a.exit_code = static_cast<int>(n);
  if (obj["times"].get(n) == simdjson::SUCCESS) a.times = static_cast<int>(n);
  bool b = false;
  if (obj["hang"].get(b) == simdjson::SUCCESS) a.hang = b;
  return a;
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
  std::string path = dir_ + "/" + std::string(standin::kCallsFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return calls;
  // Stand-ins append whole lines under an exclusive lock; a shared one never sees half a line.
  ::flock(fd, LOCK_SH);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
