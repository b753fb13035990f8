// A Codex turn: the preparation that must pass before it (version, registration of the tool
// endpoint, login, sandbox self-test), the image files, the command line and the retry.

#include <string>
#include <vector>

#include "internal/agent/codex_args.h"
#include "internal/agent/codex_parser.h"
#include "internal/agent/images.h"
#include "internal/agent/probe.h"
#include "internal/agent/run_texts.h"
#include "internal/agent/runner.h"
#include "internal/fsx/fsx.h"

namespace pelmora::agent {

namespace {

agent::Event errorEvent(std::string code) {
  return agent::Event{.Type = "error", .Code = std::move(code)};
}

}  // namespace

agent::Event Runner::runCodex(const base::Context& ctx, Sink& sink, activeRun& run,
                              const Spec& spec) {
  const std::string exe = Sys.Find("codex");
  if (exe.empty()) return errorEvent("cli_missing");
  if (!Probe) return errorEvent("internal");

  // The preparation commands end at once on a stop, which the end of the run's own context is
  // not: that cuts the running step short and the run ends with that step's outcome.
  auto [prep, cancelPrep] = base::WithCancel(ctx);
  struct prepScope {
    base::AfterFuncHandle watcher;
    base::CancelFunc cancel;
    ~prepScope() {
      watcher.Stop();
      cancel();
    }
  } scope{run.stop.AfterFunc([cancel = cancelPrep] { cancel(); }), cancelPrep};
  const agent::Event done{.Type = "done"};

  const std::string version = Sys.version(prep, exe, {"CODEX_HOME=" + Paths.Codex});
  if (run.stopped()) return done;
  if (version.empty()) return errorEvent("cli_missing");

  if (auto registered = Sys.codexSetup(prep, Paths, exe, spec.McpURL); !registered) {
    if (run.stopped()) return done;
    log(spec, "codex mcp add: " + registered.error().Text());
    return errorEvent("internal");
  }

  auto record = Probe->Read();
  if (!(record && record->Version == version) && !Sys.codexLoggedIn(prep, Paths, exe)) {
    if (run.stopped()) return done;
    return errorEvent("cli_logged_out");
  }

  ProbeRecord verdict = Probe->Ensure(prep, exe, version, spec.RunToken, spec.McpURL);
  if (run.stopped()) return done;
  if (!verdict.OK) return errorEvent(verdict.Code.empty() ? "probe_failed" : verdict.Code);

  const std::vector<std::string> env =
      Sys.ChildEnv(exe, {"CODEX_HOME=" + Paths.Codex, "PELMORA_RUN_TOKEN=" + spec.RunToken});

  struct imageScope {
    ImageFiles files;
    ~imageScope() {
      if (!files.dir.empty()) (void)fsx::RemoveAll(files.dir);
    }
  } images;
  if (!spec.Images.empty()) {
    auto written = writeImages(spec.Images);
    if (!written) {
      log(spec, "사진 임시 파일: " + written.error().Text());
      return errorEvent("internal");
    }
    images.files = std::move(*written);
  }

  pumped p;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string_view session = attempt == 0 ? std::string_view(spec.SessionRef) : "";
    Cmd cmd{.Path = exe,
            .Args = codexArgs(session, spec.Model, images.files.args, Paths.Work, spec.McpURL),
            .Env = env,
            .Dir = Paths.Work,
            .Stdin = codexPrompt(spec.Text, spec.Images),
            .KillGroupOnExit = true};
    codexParser parser(spec.Lang, spec.RunToken);
    p = pump(ctx, parser, sink, run, spec, cmd);
    bool retry = attempt == 0 && !spec.SessionRef.empty() && p.ev.Type == "error" &&
                 p.ev.Code == "internal" && p.tail.find("no rollout found") != std::string::npos;
    if (!retry) break;
  }

  if (p.ev.Type == "error" && p.ev.Code == "internal") {
    std::string code = classifyCodex(p.tail);
    if (code != "internal") return failDetail(code, lastLine(p.tail), spec.RunToken);
  }
  return p.ev;
}

}  // namespace pelmora::agent
