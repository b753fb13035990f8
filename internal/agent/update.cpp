// The engines' own update command, and logging the engines out of the app's engine folders.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/checker.h"
#include "internal/base/text.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kUpdateLimit = 5min;
constexpr base::Duration kLogoutLimit = 40s;

// Logs an engine out of the configuration folder `extra` names; silent whatever happens.
void logout(const Sys& sys, const base::Context& ctx, std::string_view name,
            std::vector<std::string> args, const std::string& extra) {
  const std::string exe = sys.Find(name);
  if (exe.empty()) return;
  auto [limited, cancel] = base::WithTimeout(ctx, base::OrDefault(sys.LogoutTimeout, kLogoutLimit));
  (void)runShort(limited, sys.starter(),
                 Cmd{.Path = exe,
                     .Args = std::move(args),
                     .Env = sys.ChildEnv(exe, {extra}),
                     .Dir = sys.Home});
  cancel();
}

}  // namespace

std::string updateTail(std::string_view out, std::string_view tail) {
  std::string report(base::text::TrimSpace(out));
  std::string_view err = base::text::TrimSpace(base::text::DropLeadingContinuation(tail));
  if (!err.empty()) {
    if (!report.empty()) report += '\n';
    report += err;
  }
  if (report.size() > kUpdateReportMax) {
    report = std::string(base::text::TailBytes(report, kUpdateReportMax));
  }
  return report;
}

UpdateResult Checker::Update(const base::Context& ctx, std::string_view engine) {
  if (engine != "claude" && engine != "codex") return {.Err = base::Fail(ErrUpdateFailed)};
  const std::string exe = Sys.Find(engine);
  if (exe.empty()) return {.Err = base::Fail(ErrNoCLI)};

  // The runner starts the process; its standard-error tail is read once it has ended.
  struct started {
    std::mutex mu;
    std::shared_ptr<Proc> proc;  // guarded by mu
  };
  auto seen = std::make_shared<started>();
  Starter start = [inner = Sys.starter(), seen](const Cmd& cmd) {
    auto p = inner(cmd);
    if (p) {
      std::lock_guard lk(seen->mu);
      seen->proc = *p;
    }
    return p;
  };

  auto [limited, cancel] = base::WithTimeout(ctx, base::OrDefault(UpdateLimit, kUpdateLimit));
  // No configuration folder: the update is for the engine as the person uses it too.
  ShortResult r =
      runShort(limited, start,
               Cmd{.Path = exe, .Args = {"update"}, .Env = Sys.ChildEnv(exe), .Dir = Paths.Work});
  cancel();
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard lk(seen->mu);
    proc = std::move(seen->proc);
  }
  UpdateResult res{.Report = updateTail(r.Out, proc ? proc->StderrTail() : std::string())};
  if (r.Err && r.Status == 0) return res;
  if (!r.Err && base::Is(r.Err.error(), base::kDeadlineExceeded)) {
    res.Err = base::Fail(ErrUpdateTimeout);
  } else if (!r.Err && ctx.Done()) {
    res.Err = r.Err;  // the caller's cancellation, as it came
  } else {
    res.Err = base::Fail(ErrUpdateFailed);
  }
  return res;
}

void Sys::LogoutClaude(const base::Context& ctx, const Paths& p) const {
  logout(*this, ctx, "claude", {"auth", "logout"}, "CLAUDE_CONFIG_DIR=" + p.Claude);
}

void Sys::LogoutCodex(const base::Context& ctx, const Paths& p) const {
  logout(*this, ctx, "codex", {"logout"}, "CODEX_HOME=" + p.Codex);
}

}  // namespace pelmora::agent
