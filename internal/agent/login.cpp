// The fixes of the engine panel: installation pages, log-ins with their watcher, and the Codex
// sandbox self-test again.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/checker.h"
#include "internal/base/task_group.h"
#include "internal/base/text.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kLoginLimit = 10min;
constexpr base::Duration kLoginPoll = 2s;
constexpr base::Duration kLoginGrace = 15s;

// What the log-in watcher needs of the checker, copied: the watcher's task touches nothing
// that its log-in owns.
struct watchSettings {
  std::string engine;
  LogFn log;
  std::function<void(const std::string&)> onLoggedIn;
  base::Duration poll;
  base::Duration grace;
  base::Clock* clock;
};

// Watches the login status while the log-in command runs. The first working reading is the
// baseline: logged in already, and there is nothing to watch (the command runs to its own end).
// Once a later reading says logged in, the chat side is told at once, and the command, still
// waiting for a browser that has long finished, is stopped after the grace unless it ends by
// itself first.
void watchLogin(const base::Context& watch, const base::CancelFunc& cancelLogin,
                std::atomic<bool>& seen, const StatusFn& reading, const watchSettings& w) {
  bool baseline = false;
  for (;;) {
    statusReading r = reading(watch);
    if (watch.Done()) return;
    if (r.ok) {
      if (!baseline) {
        if (r.loggedIn) return;
        baseline = true;
      } else if (r.loggedIn) {
        if (w.log) w.log(w.engine + " 로그인 됨 (명령이 끝나기 전)");
        w.onLoggedIn(w.engine);
        if (!w.clock->Sleep(watch, w.grace)) return;
        seen = true;
        cancelLogin();
        return;
      }
    }
    if (!w.clock->Sleep(watch, w.poll)) return;
  }
}

// Go's unicode.IsPrint for the characters an action id may plausibly hold: controls, format
// characters, separators other than the blank and private use are not printable.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    base::text::DecodedRune d = base::text::DecodeRune(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (d.rune == base::text::kReplacementChar && d.size == 1) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (!printable(d.rune)) {
      out += d.rune < 0x10000 ? fmt::format("\\u{:04x}", static_cast<uint32_t>(d.rune))
                              : fmt::format("\\U{:08x}", static_cast<uint32_t>(d.rune));
    } else {
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string elapsedText(base::Duration d) {
  using std::chrono::nanoseconds;
  const int64_t ns = std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(d).count());
  const int64_t s = (ns + 500'000'000) / 1'000'000'000;  // half a second rounds up
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string LoginCommand(std::string_view /*goos*/, std::string_view engine, const Paths& p) {
  const bool codex = engine == "codex";
  std::string_view folder = codex ? p.Codex : p.Claude;
  std::string out = codex ? "CODEX_HOME='" : "CLAUDE_CONFIG_DIR='";
  for (char c : folder) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += codex ? "' codex login" : "' claude auth login";
  return out;
}

base::Status Checker::open(std::string_view url) const {
  if (!Open) return base::Fail("브라우저를 열 수 없음");
  return Open(std::string(url));
}

base::Status Checker::Fix(const base::Context& ctx, std::string_view action,
                          std::string_view mcpURL) {
  std::string_view engine = action.substr(0, action.find('_'));
  if (!isEngine(engine)) return base::Fail("쓰지 않는 엔진 " + quotedText(engine));
  if (action == "claude_login") {
    return login(ctx, "claude", {"auth", "login"}, "CLAUDE_CONFIG_DIR=" + Paths.Claude);
  }
  if (action == "codex_login") {
    forgetCodexModels();
    return login(ctx, "codex", {"login"}, "CODEX_HOME=" + Paths.Codex);
  }
  if (action == "codex_probe") {
    const std::string codex = Sys.Find("codex");
    if (codex.empty()) return base::Fail("codex 를 못 찾음");
    std::string version = Sys.version(ctx, codex, {"CODEX_HOME=" + Paths.Codex});
    // Whatever the self-test finds shows in the next measure.
    if (Probe) (void)Probe->Rerun(ctx, codex, version, "", std::string(mcpURL));
    return {};
  }
  if (action == "claude_install") return open(kClaudeInstallPage);
  if (action == "codex_install") return open(kCodexInstallPage);
  return base::Fail("모르는 단추 " + quotedText(action));
}

bool Checker::LoggingIn(std::string_view engine) const {
  std::lock_guard lk(mu_);
  return logins_.find(engine) != logins_.end();
}

void Checker::StopLogins() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (const auto& [engine, entry] : logins_) cancels.push_back(entry->cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

base::Status Checker::login(const base::Context& ctx, const std::string& engine,
                            std::vector<std::string> args, const std::string& extra) {
  const std::string exe = Sys.Find(engine);
  if (exe.empty()) return base::Fail(engine + " 를 못 찾음");
  if (auto made = Paths.EnsureDirs(); !made) return made;

  auto [loginCtx, cancelLogin] = base::WithTimeout(ctx, base::OrDefault(LoginLimit, kLoginLimit));
  auto entry = std::make_shared<loginEntry>(loginEntry{cancelLogin});
  base::CancelFunc older;
  {
    std::lock_guard lk(mu_);
    if (auto it = logins_.find(engine); it != logins_.end()) older = it->second->cancel;
    logins_[engine] = entry;
  }
  older();  // its command is killed and its own login call ends
  struct leave {
    Checker* c;
    const std::string& engine;
    const std::shared_ptr<loginEntry>& entry;
    const base::CancelFunc& cancel;
    ~leave() {
      cancel();
      std::lock_guard lk(c->mu_);
      if (auto it = c->logins_.find(engine); it != c->logins_.end() && it->second == entry) {
        c->logins_.erase(it);
      }
    }
  } removeEntry{this, engine, entry, cancelLogin};
  if (auto err = loginCtx.Err()) return base::Fail(*err);

  // Some log-in commands wait on their input; it stays open and silent until we are done.
  auto input = std::make_shared<InputPipe>();
  struct closeInput {
    std::shared_ptr<InputPipe>& in;
    ~closeInput() { in->Close(); }
  } closeIn{input};

  log(engine + " 로그인 시작");
  const base::TimePoint started = clock().Now();

  auto [watchCtx, stopWatch] = base::WithCancel(loginCtx);
  auto seen = std::make_shared<std::atomic<bool>>(false);
  base::TaskGroup watcher;
  if (OnLoggedIn) {
    watchSettings w{.engine = engine,
                    .log = Log,
                    .onLoggedIn = OnLoggedIn,
                    .poll = base::OrDefault(LoginPoll, kLoginPoll),
                    .grace = base::OrDefault(LoginGrace, kLoginGrace),
                    .clock = &clock()};
    (void)watcher.Go([watch = watchCtx, cancel = cancelLogin, seen,
                      reading = statusCheck(engine, exe, extra),
                      w = std::move(w)] { watchLogin(watch, cancel, *seen, reading, w); });
  }

  ShortResult r = runShort(loginCtx, Sys.starter(),
                           Cmd{.Path = exe,
                               .Args = std::move(args),
                               .Env = Sys.ChildEnv(exe, {extra}),
                               .Dir = Paths.Work,
                               .Input = input});
  stopWatch();
  watcher.Wait();

  const std::string took = elapsedText(clock().Now() - started);
  if (*seen) {
    log(fmt::format("{} 로그인 됨 · 끝나지 않은 명령을 끔 ({})", engine, took));
    return {};
  }
  if (!r.Err) {
    log(fmt::format("{} 로그인 멈춤 ({}): {}", engine, took, r.Err.error().Text()));
    return r.Err;
  }
  log(fmt::format("{} 로그인 명령 끝 · 종료 코드 {} ({})", engine, r.Status, took));
  if (r.Status != 0) return base::Fail(fmt::format("{} 로그인 종료 코드 {}", engine, r.Status));
  return {};
}

}  // namespace pelmora::agent
