#include "cmd/pelmora-app/cli.h"

#include <optional>
#include <string_view>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/computer/consent_cmd.h"
#include "cmd/pelmora-app/remove.h"
#include "cmd/pelmora-app/setup.h"
#include "cmd/pelmora-app/signal_watch.h"
#include "cmd/pelmora-app/status.h"
#include "cmd/pelmora-app/window/window.h"
#include "internal/state/app_dir.h"
#include "internal/state/window_request.h"

namespace pelmora::cmd {

const std::string_view kUsage =
    "사용: pelmora-app [pair|run|status|stop|uninstall|allow|deny|--version]\n"
    "      pelmora-app terminal on|off\n";

namespace {

enum class Command {
  kSetup,
  kRun,
  kRunAfterUpdate,
  kPair,
  kStatus,
  kStop,
  kUninstall,
  kAllow,
  kDeny,
  kTerminalOn,
  kTerminalOff,
  kVersion
};

std::optional<Command> parse(const std::vector<std::string>& args) {
  if (args.size() > 2) return std::nullopt;
  if (args.size() == 2) {
    if (args[0] == "run" && args[1] == "--after-update") return Command::kRunAfterUpdate;
    if (args[0] == "terminal" && args[1] == "on") return Command::kTerminalOn;
    if (args[0] == "terminal" && args[1] == "off") return Command::kTerminalOff;
    return std::nullopt;
  }
  std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (first.empty()) return Command::kSetup;
  if (first == "run") return Command::kRun;
  if (first == "pair") return Command::kPair;
  if (first == "status") return Command::kStatus;
  if (first == "stop") return Command::kStop;
  if (first == "uninstall") return Command::kUninstall;
  if (first == "allow") return Command::kAllow;
  if (first == "deny") return Command::kDeny;
  if (first == "-v" || first == "version" || first == "--version") return Command::kVersion;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> dropPSN(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  kept.reserve(args.size());
  for (const auto& a : args) {
    if (a.size() >= 5 && a.starts_with("-psn_")) continue;
    kept.push_back(a);
  }
  return kept;
}

int dispatch(const base::Context& ctx, const std::shared_ptr<deps>& d,
             const std::vector<std::string>& args) {
  auto cmd = parse(args);
  if (!cmd) {
    d->out(kUsage);
    return 2;
  }
  switch (*cmd) {
    case Command::kVersion:
      d->println(consts::kVersion);
      return 0;
    case Command::kSetup:
      return firstStart(*d, [&] { return setup(ctx, *d); });
    case Command::kRun:
      return runApp(ctx, *d, false);
    case Command::kRunAfterUpdate:
      return runApp(ctx, *d, true);
    case Command::kPair:
      return firstStart(*d, [&] { return pairAndStart(ctx, *d); });
    case Command::kStatus:
      return status(*d);
    case Command::kStop:
      return stop(*d);
    case Command::kUninstall:
      return uninstall(ctx, *d);
    case Command::kAllow:
      return setConsentCmd(*d, true);
    case Command::kDeny:
      return setConsentCmd(*d, false);
    case Command::kTerminalOn:
      return setTerminalCmd(*d, true);
    case Command::kTerminalOff:
      return setTerminalCmd(*d, false);
  }
  return 2;
}

int realMain(const Process& p) {
  std::vector<std::string> args = dropPSN(p.args);
  auto cmd = parse(args);

  // The version and the usage answer need nothing of the outside world; other copies ask for
  // the version often, so they get it without building anything.
  if (!cmd || *cmd == Command::kVersion) {
    if (p.out) p.out(cmd ? std::string(consts::kVersion) + "\n" : std::string(kUsage));
    return cmd ? 0 : 2;
  }

  if (*cmd == Command::kSetup || *cmd == Command::kPair || *cmd == Command::kRun ||
      *cmd == Command::kRunAfterUpdate) {
    std::string dir = state::AppDirFor(consts::kGOOS, p.home, p.getenv, p.exe);
    // An update stopped half way by an earlier build can leave the installed copy only as
    // ".old": put it back before anything looks for the installed copy or could remove it.
    (void)newSelf(consts::kGOOS, p.home, p.getenv, dir, p.exe).RestoreOld();
    if (*cmd == Command::kSetup && state::askOpenWindow(dir) &&
        !newerThanInstalled(consts::kGOOS, p.home, p.getenv, dir, p.exe)) {
      return 0;
    }
  }

  auto d = newDepsAt(p, p.exe);
  if (!args.empty() && args[0] == "run") d->window = runWindow;
  prodHooks(*d);

  auto [ctx, cancel] = base::WithCancel(p.ctx);
  std::optional<SignalWatch> watch;
  if (p.watchSignals) watch.emplace(cancel);
  int code = dispatch(ctx, d, args);
  watch.reset();
  cancel();
  return code;
}

}  // namespace pelmora::cmd
