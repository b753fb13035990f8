// agent-desktop, the stand-in automation engine for tests (see README.md). One thread: requests
// are read, answered at once or held (a delay, or until another tool was answered), and held
// answers go out as they come due, so answers can overtake one another without racing.

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standin_desktop_x11.h"
#include "internal/testkit/standins.h"

extern char** environ;

namespace pelmora::testkit {
namespace {

namespace json = base::json;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr json::WriterOptions kPlain{.escape_html = false};

std::string g_dir;  // the stand-in folder; empty: record nothing, answer by default

[[noreturn]] void hangForever() {
  for (;;) ::pause();
}

void record(const DesktopRecord& rec) {
  if (g_dir.empty()) return;
  standin::AppendLine(standin::DesktopCallsFile(g_dir), json::Encode(rec, kPlain));
}

// A rule's marker condition: none, or the marker is there (`present`) or not.
bool marked(const std::string& name, bool present) {
  if (name.empty()) return true;
  std::error_code ec;
  return std::filesystem::exists(standin::DesktopMarkFile(g_dir, name), ec) == present;
}

// The first rule that `fits` and has uses left, its use counted; nullopt when none.
std::optional<DesktopAnswer> pick(const std::function<bool(const DesktopAnswer&)>& fits) {
  if (g_dir.empty()) return std::nullopt;
  std::string path = standin::AnswersFile(g_dir, standin::kDesktopTool);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One stand-in at a time reads the rules and counts uses.
  ::flock(fd, LOCK_EX);
  std::optional<DesktopAnswer> picked;
  std::string usedPath = standin::UsedFile(g_dir, standin::kDesktopTool);
  std::vector<long> used;
  if (auto u = ReadText(usedPath)) {
    for (const auto& line : Lines(*u)) used.push_back(std::strtol(line.c_str(), nullptr, 10));
  }
  auto rules = Lines(ReadText(path).value_or(""));
  used.resize(rules.size(), 0);
  for (size_t i = 0; i < rules.size(); ++i) {
    auto rule = json::Decode<DesktopAnswer>(rules[i]);
    if (!rule) {
      std::fprintf(stderr, "agent-desktop: bad rule: %s\n", rule.error().Text().c_str());
      continue;
    }
    if (!marked(rule->when_marked, true) || !marked(rule->unless_marked, false)) continue;
    if (!fits(*rule)) continue;
    if (rule->times > 0 && used[i] >= rule->times) continue;
    ++used[i];
    picked = std::move(*rule);
    std::string out;
    for (long n : used) out += std::to_string(n) + "\n";
    WriteText(usedPath, out, 0644);
    break;
  }
  ::close(fd);
  return picked;
}

std::string nowUTC() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

// --- mcp -------------------------------------------------------------------------------------

struct Pending {
  Clock::time_point due;
  std::string wait_for;
  std::string text;  // whole lines, each with its line feed
  std::string tool;  // the tool this answers (empty for other methods)
  std::string err;
  std::optional<int> exit_code;
  bool stop_reading = false;
};

class Server {
 public:
  explicit Server(bool headed) : headed_(headed) {}

  int Run() {
    std::string buf;
    char chunk[1 << 16];
    for (;;) {
      if (auto code = flush()) return *code;
      if (stopped_) {
        if (pending_.empty()) hangForever();
        waitDue();
        continue;
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int rc = ::poll(&p, 1, timeoutMs());
      if (rc < 0 && errno != EINTR) return 70;
      if (rc <= 0) continue;
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // The input closed: the engine ends, as asked.
        record({.pid = ::getpid(), .input_closed = true});
        return 0;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (;;) {
        size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;
        handle(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
        if (stopped_) break;
      }
      buf.erase(0, start);
      if (stopped_) buf.clear();
    }
  }

 private:
  int timeoutMs() const {
    std::optional<Clock::time_point> next;
    for (const auto& p : pending_) {
      if (!p.wait_for.empty() && !answered_.contains(p.wait_for)) continue;
      if (!next || p.due < *next) next = p.due;
    }
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  void waitDue() {
    int ms = timeoutMs();
    if (ms < 0) hangForever();
    ::poll(nullptr, 0, ms);
  }

  // Writes every answer that is due, in the order they were made; answers an exit code when
  // one of them ends the engine.
  std::optional<int> flush() {
    for (bool again = true; again;) {
      again = false;
      auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->due > now) continue;
        if (!it->wait_for.empty() && !answered_.contains(it->wait_for)) continue;
        Pending p = std::move(*it);
        pending_.erase(it);
        standin::WriteAll(STDOUT_FILENO, p.text);
        if (!p.tool.empty()) answered_.insert(p.tool);
        standin::WriteAll(STDERR_FILENO, p.err);
        if (p.exit_code) return *p.exit_code;
        if (p.stop_reading) stopped_ = true;
        again = true;
        break;
      }
    }
    return std::nullopt;
  }

  void handle(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    record({.pid = ::getpid(), .line = std::string(line)});
    auto doc = json::Document::Parse(line);
    if (!doc) return;
    json::Value root = doc->Root();
    auto method = root.Member("method");
    std::string_view name = method ? method->StringOrEmpty() : std::string_view();
    if (name.empty()) return;  // a response to a request of ours
    auto id = root.Member("id");
    if (!id || id->IsNull()) return;  // a notification
    std::string idText = id->Text();
    auto params = root.Member("params");
    std::string paramsText = params ? params->Text() : std::string();
    std::string tool;
    if (name == "tools/call" && params) {
      if (auto t = params->Member("name")) tool = t->StringOrEmpty();
    }
    auto rule = pick([&](const DesktopAnswer& a) {
      if (!a.command.empty()) return false;
      if (a.method.empty() ? name != "tools/call" : a.method != name) return false;
      if (!a.tool.empty() && a.tool != tool) return false;
      if (!a.contains.empty() && paramsText.find(a.contains) == std::string::npos) return false;
      if (a.headed && *a.headed != headed_) return false;
      return true;
    });
    Pending p{.due = Clock::now(), .tool = tool};
    std::optional<std::string> onDisplay;
    if (!rule && !tool.empty() && !g_dir.empty() && marked("x11", true)) {
      std::optional<json::Value> args;
      if (params) args = params->Member("arguments");
      onDisplay = standinx11::Answer(tool, args, headed_);
    }
    if (onDisplay) {
      p.text = response(idText, "result", *onDisplay);
    } else if (!rule) {
      p.text = defaultAnswer(name, idText, params);
    } else {
      p.due += std::chrono::milliseconds(rule->delay_ms);
      p.wait_for = rule->wait_for;
      for (const auto& l : rule->lines) p.text += substituteId(l, idText) + "\n";
      if (!rule->no_answer) p.text += ruleAnswer(*rule, name, idText, params);
      p.err = rule->err;
      p.exit_code = rule->exit_code;
      p.stop_reading = rule->stop_reading;
    }
    pending_.push_back(std::move(p));
  }

  static std::string substituteId(std::string_view line, std::string_view id) {
    std::string out;
    for (;;) {
      size_t at = line.find("${id}");
      if (at == std::string_view::npos) break;
      out.append(line.substr(0, at)).append(id);
      line.remove_prefix(at + 5);
    }
    return out.append(line);
  }

  static std::string response(std::string_view id, std::string_view member,
                              std::string_view value) {
    std::string out;
    json::Writer w(out, kPlain);
    w.BeginObject();
    w.Key("jsonrpc");
    w.String("2.0");
    w.Key("id");
    w.Raw(id);
    w.Key(member);
    w.Raw(value);
    w.EndObject();
    out += '\n';
    return out;
  }

  static std::string errorText(int64_t code, std::string_view message) {
    return json::Encode(DesktopRPCError{code, std::string(message)}, kPlain);
  }

  static std::string initResult() {
    return R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
           R"("serverInfo":{"name":"agent-desktop","version":"1.4.0"}})";
  }

  std::string defaultAnswer(std::string_view method, const std::string& id,
                            const std::optional<json::Value>& params) {
    if (method == "initialize") {
      std::string_view version;
      if (params) {
        if (auto v = params->Member("protocolVersion")) version = v->StringOrEmpty();
      }
      if (version != kProtocolVersion) {
        return response(id, "error",
                        errorText(-32602, "unsupported protocol version: " + std::string(version)));
      }
      return response(id, "result", initResult());
    }
    if (method == "tools/call") {
      return response(id, "result",
                      R"({"content":[{"type":"text","text":"{\"data\":{}}"}],"isError":false})");
    }
    if (method == "ping") return response(id, "result", "{}");
    return response(id, "error", errorText(-32601, "method not found"));
  }

  std::string ruleAnswer(const DesktopAnswer& a, std::string_view method, const std::string& id,
                         const std::optional<json::Value>& params) {
    std::string idText = a.string_id ? json::Encode(id, kPlain) : id;
    if (a.error) return response(idText, "error", json::Encode(*a.error, kPlain));
    if (!a.result.empty()) return response(idText, "result", a.result.text);
    if (method != "tools/call") {
      std::string text = defaultAnswer(method, idText, params);
      return text;
    }
    std::string result;
    json::Writer w(result, kPlain);
    w.BeginObject();
    w.Key("content");
    w.BeginArray();
    if (!a.envelope.empty()) {
      json::Write(w, DesktopItem{.type = "text", .text = a.envelope.text});
    }
    for (const auto& item : a.content) json::Write(w, item);
    if (a.fill_bytes > 0) {
      json::Write(w, DesktopItem{.type = "text", .text = std::string(a.fill_bytes, 'x')});
    }
    w.EndArray();
    w.Key("isError");
    w.Bool(a.is_error);
    w.EndObject();
    return response(idText, "result", result);
  }

  bool headed_;
  bool stopped_ = false;
  std::vector<Pending> pending_;
  std::set<std::string> answered_;
};

// --- subcommands ---------------------------------------------------------------------------

bool hasPrefix(const Args& args, const std::vector<std::string>& prefix) {
  return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

std::string flagValue(const Args& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

std::string home() {
  const char* h = ::getenv("AGENT_DESKTOP_HOME");
  return h != nullptr ? h : "";
}

std::string sessionFile(std::string_view id) {
  return home() + "/sessions/" + std::string(id) + "/session.json";
}

std::string sessionStart(const std::optional<DesktopAnswer>& rule) {
  if (rule && rule->not_ok) return R"({"ok":false,"error":{"code":"INTERNAL"}})";
  std::string id = rule && !rule->session_id.empty()
                       ? rule->session_id
                       : fmt::format("s{}-{}", ::getpid(), Clock::now().time_since_epoch().count());
  if (!home().empty() && !std::string_view(id).starts_with('-') && id.find('/') == id.npos) {
    std::string text;
    json::Writer w(text, kPlain);
    w.BeginObject();
    w.Key("id");
    w.String(id);
    w.Key("started_at");
    w.String(nowUTC());
    w.Key("ended_at");
    w.Null();
    w.EndObject();
    WriteText(sessionFile(id), text, 0644);
  }
  std::string out;
  json::Writer w(out, kPlain);
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("data");
  w.BeginObject();
  w.Key("session_id");
  w.String(id);
  w.EndObject();
  w.EndObject();
  return out;
}

std::string sessionEnd(const Args& args) {
  std::string id = flagValue(args, "--session");
  std::string path = sessionFile(id);
  if (!id.empty() && !home().empty()) {
    if (auto text = ReadText(path)) {
      auto members = json::Decode<std::map<std::string, json::Raw>>(*text);
      if (members) {
        (*members)["ended_at"] = json::Raw{json::Encode(nowUTC(), kPlain)};
        WriteText(path, json::Encode(*members, kPlain), 0644);
      }
    }
  }
  return R"({"ok":true})";
}

std::string permissions(const std::optional<DesktopAnswer>& rule) {
  if (rule && rule->not_ok) return R"({"ok":false,"error":{"code":"INTERNAL"}})";
  std::string ax = rule && !rule->accessibility.empty() ? rule->accessibility : "granted";
  std::string sr = rule && !rule->screen_recording.empty() ? rule->screen_recording : "granted";
  std::string out;
  json::Writer w(out, kPlain);
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("data");
  w.BeginObject();
  w.Key("accessibility");
  w.BeginObject();
  w.Key("state");
  w.String(ax);
  w.EndObject();
  w.Key("screen_recording");
  w.BeginObject();
  w.Key("state");
  w.String(sr);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

int subcommand(const Args& args) {
  auto rule = pick([&](const DesktopAnswer& a) {
    if (a.command.empty() || !hasPrefix(args, a.command)) return false;
    if (!a.contains.empty()) {
      bool found = false;
      for (const auto& arg : args) found = found || arg.find(a.contains) != std::string::npos;
      if (!found) return false;
    }
    return true;
  });
  std::string out;
  int code = 0;
  if (rule && !rule->out.empty()) {
    out = rule->out;
  } else if (hasPrefix(args, {"session", "start"})) {
    out = sessionStart(rule) + "\n";
  } else if (hasPrefix(args, {"session", "end"})) {
    out = sessionEnd(args) + "\n";
  } else if (hasPrefix(args, {"cursor-overlay", "enable"}) ||
             hasPrefix(args, {"permissions", "--guide"})) {
    out = "{\"ok\":true}\n";
  } else if (hasPrefix(args, {"permissions"})) {
    out = permissions(rule) + "\n";
  } else if (!rule) {
    std::fputs("agent-desktop: unknown command\n", stderr);
    return 2;
  }
  standin::WriteAll(STDOUT_FILENO, out);
  if (rule) {
    standin::WriteAll(STDERR_FILENO, rule->err);
    if (rule->hang) hangForever();
    code = rule->exit_code.value_or(0);
  }
  return code;
}

int run(const Args& args) {
  g_dir = standin::DirFromEnv();
  if (!g_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(g_dir, ec);
  }
  DesktopRecord start{.pid = ::getpid(), .args = args};
  std::error_code ec;
  start.dir = std::filesystem::current_path(ec).string();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("AGENT_DESKTOP_")) start.env.emplace_back(*e);
  }
  record(start);
  if (!args.empty() && args[0] == "mcp") {
    bool headed = args.size() > 1 && args[1] == "--headed";
    return Server(headed).Run();
  }
  return subcommand(args);
}

}  // namespace
}  // namespace pelmora::testkit

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return pelmora::testkit::run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent-desktop: %s\n", e.what());
    return 70;
  }
}
