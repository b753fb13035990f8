// pelmora-devservice: the development service as a program, for running the app locally and
// for end-to-end tests. See internal/testkit/devservice/README.md.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsx/fsx.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/devservice/test_values.h"

namespace {

using pelmora::testkit::DevService;
using pelmora::testkit::DevServiceOptions;

// The port the built app looks for the service on.
constexpr uint16_t kDefaultPort =
    pelmora::testkit::kTestServicePort != 0 ? pelmora::testkit::kTestServicePort : 47800;
// The local run shows a quick reply arriving, not one that is there at once.
constexpr auto kDefaultQuickDelay = std::chrono::milliseconds(1500);

constexpr std::string_view kUsage =
    R"(usage: pelmora-devservice [options]

The development service: the service's side of pairing and of the app's link, on 127.0.0.1.

Options:
  --port N             port to listen on (default: the port of the build's API base,
                       47800 in the default build); 0 picks a free port
  --auto-confirm       every pairing confirms itself at its first poll
  --token T            the access token `hello` must carry and pairings hand out
                       (default: any non-empty token is accepted, and each pairing
                       hands out a new random one)
  --email E            userEmail of `ready` (default dev@pelmora.test)
  --latest-version V   latestVersion of `ready` (default: none)
  --boot-id B          bootId of `ready` (default boot-1)
  --releases DIR       also serve release files over HTTPS: GET /downloads/<name>
                       answers the file <name> in DIR (read at each request), with
                       the test build's server certificate for the web origin's host
                       and the download host (<build>/test-tls/server.pem); the test
                       build's app reaches this port for those hosts
  --release-port N     port of the release files (default: the one of the build's
                       host map, 47443 in the default build); 0 picks a free port
  --quick-delay S      seconds after its `chat_send` a quick run ends (default 1.5;
                       0 ends it at once)
  --quick-hold         every quick run waits for POST /dev/quick_finish
  --no-quick-ready     `quick_watch` is not answered (the page sees the quick relay
                       unavailable)
  --help               this text

Once listening it prints one line, "listening on <base URL>" (and, with --releases,
"releases on https://127.0.0.1:<port>"), then a line for each connection, message (by
kind), request and pairing. SIGINT or SIGTERM ends it.

Endpoints:
  POST /app/pair/start        starts a pairing: {"code","pollToken","verifyUrl"}
  POST /app/pair/poll         {"pollToken"} -> {"status":"pending"|"confirmed"|"expired","token"}
  GET  /pair/<code>           the pairing page, with a Confirm button
  POST /pair/<code>/confirm   confirms the pairing (the button; scripts may post it too)
  WebSocket /app              the app's link: `hello` -> `ready`, `ping` -> `pong`;
                              a wrong token is closed with 4403, a first message that
                              is not a `hello` with 1008; `chat_put` is stored by item
                              index and answered with `chat_put_ack` {reqId, chatId, ok,
                              error, have}: `gap` when `from` is beyond the items held;
                              `run_token` is granted with `run_token_ack` {runId, ok,
                              token, mcpUrl, memo}: a fresh token for each (never
                              printed) and the tool endpoint <base URL>/mcp; `run_end`
                              and `chat_del` are recorded; `devices_watch` ->
                              `devices`; `quick_watch` -> `quick_ready`; `quick` {msg}:
                              `chat_send` -> `chat_event`s (status, text_delta, then done
                              or error) and `chat_state`; `chat_stop`, `chat_sync`,
                              `chat_delete` -> `chat_state`; `quick_settings_get`/`_set`
                              -> `quick_settings` (a set also sends the top-level
                              `quick_settings` {rev, settings}); `space_watch` on ->
                              `space_state`; `notify_stat` is recorded
  POST /dev/desktop_call      {"id","tool","args"}: sends a `desktop_call` to the latest
                              connection whose `hello` was accepted (202; 409 without one;
                              400 with the fault for a body the app could not read as a
                              call: another member, `args` not an object)
  GET  /dev/desktop           {"states":[...],"results":[...]}: every `desktop_state`
                              (its state) and `desktop_result` received, in order
  POST /dev/terminal_call     {"id","args":{"action":"run","command":...}}: sends a
                              `terminal_call` to the latest connection whose `hello` was
                              accepted (202; 409 without one; 400 with the fault for a body
                              the app could not read as a call, such as a `command` beside
                              `args`)
  GET  /dev/terminal          {"results":[...]}: every `terminal_result` received, in order
  POST /dev/prompt            {"text","engine","model","chatId","lang"}: sends a chat-panel
                              prompt (`panel_send`; engine claude when absent, a new chat
                              unless chatId is given) to the latest connection whose `hello`
                              was accepted: 202 {"reqId","chatId"}; 409 without one
  GET  /dev/chat/<id>         {"chatId","ack","chat"}: the `panel_send_ack` of the prompt
                              sent for that chat and the chat as the app uploaded it (items,
                              running); each null until there is one
  GET  /dev/engines           the latest `engines_state` the app sent (404 before the first)
  POST /dev/quick_finish      {"chatId","error","code"}: ends the chat's quick run that is
                              still going (done, or error with code, default internal)
                              for every connection that watches quick: 200; 404 without one
  POST /dev/quick_settings    {"rev","done"}: sends the top-level `quick_settings` to the
                              latest connection (no settings without done): 202; 409
  GET  /dev/notify_stats      {"stats":[{"what","kind","engine"},...]}: every
                              `notify_stat` received, in order
  GET  /downloads/<name>      (--releases, HTTPS port) a release file from DIR, e.g.
                              app.json, app.json.sig and the archives it names
)";

std::mutex out_mu;

void PrintLine(std::string_view line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Usage(std::string_view problem) {
  std::fprintf(stderr, "pelmora-devservice: %.*s\n\n%.*s", static_cast<int>(problem.size()),
               problem.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return port;
}

// Seconds, whole or with a fraction ("1.5"), 0 or more.
std::optional<pelmora::base::Duration> ParseSeconds(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !(v >= 0) || v > 86400) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<pelmora::base::Duration>(std::chrono::duration<double>(v));
}

// The release files' service: HTTPS with the test build's certificate for the release hosts.
std::unique_ptr<DevService> StartReleases(std::string dir, uint16_t port) {
  if (pelmora::testkit::kTestServerCertFile.empty()) {
    std::fprintf(stderr,
                 "pelmora-devservice: --releases needs the test build's server certificate, "
                 "which this configuration does not make\n");
    return nullptr;
  }
  auto cert = pelmora::fsx::ReadFile(std::string(pelmora::testkit::kTestServerCertFile), 64 << 10);
  auto key = pelmora::fsx::ReadFile(std::string(pelmora::testkit::kTestServerKeyFile), 64 << 10);
  if (!cert || !key) {
    std::fprintf(stderr, "pelmora-devservice: cannot read %s or its key\n",
                 std::string(pelmora::testkit::kTestServerCertFile).c_str());
    return nullptr;
  }
  DevServiceOptions opts;
  opts.port = port;
  opts.release_dir = std::move(dir);
  opts.tls_cert_pem = std::move(*cert);
  opts.tls_key_pem = std::move(*key);
  opts.log = [](std::string_view line) { PrintLine("releases: " + std::string(line)); };
  auto svc = std::make_unique<DevService>(std::move(opts));
  if (auto st = svc->Start(); !st) {
    std::fprintf(stderr, "pelmora-devservice: releases: %s\n", st.error().Text().c_str());
    return nullptr;
  }
  return svc;
}

}  // namespace

int main(int argc, char** argv) {
  DevServiceOptions opts;
  opts.port = kDefaultPort;
  opts.quick_delay = kDefaultQuickDelay;
  std::optional<std::string> releases;
  uint16_t release_port = pelmora::testkit::kTestReleasePort;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (arg == "--auto-confirm" && !inline_value) {
      opts.auto_confirm = true;
    } else if (arg == "--quick-hold" && !inline_value) {
      opts.quick_hold = true;
    } else if (arg == "--no-quick-ready" && !inline_value) {
      opts.quick_ready = false;
    } else if (arg == "--quick-delay") {
      auto v = value();
      auto delay = v ? ParseSeconds(*v) : std::nullopt;
      if (!delay) return Usage("--quick-delay needs a number of seconds, 0 or more");
      opts.quick_delay = *delay;
    } else if (arg == "--port") {
      auto v = value();
      auto port = v ? ParsePort(*v) : std::nullopt;
      if (!port) return Usage("--port needs a number from 0 to 65535");
      opts.port = *port;
    } else if (arg == "--release-port") {
      auto v = value();
      auto port = v ? ParsePort(*v) : std::nullopt;
      if (!port) return Usage("--release-port needs a number from 0 to 65535");
      release_port = *port;
    } else if (arg == "--releases") {
      auto v = value();
      if (!v || v->empty()) return Usage("--releases needs a folder");
      releases = std::string(*v);
    } else if (arg == "--token" || arg == "--email" || arg == "--latest-version" ||
               arg == "--boot-id") {
      auto v = value();
      if (!v) return Usage(std::string(arg) + " needs a value");
      std::string& field = arg == "--token"            ? opts.token
                           : arg == "--email"          ? opts.user_email
                           : arg == "--latest-version" ? opts.latest_version
                                                       : opts.boot_id;
      field = std::string(*v);
    } else {
      return Usage("unknown option " + std::string(arg));
    }
  }

  // The service's thread inherits this mask, so the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  opts.log = PrintLine;
  DevService svc(std::move(opts));
  if (auto st = svc.Start(); !st) {
    std::fprintf(stderr, "pelmora-devservice: %s\n", st.error().Text().c_str());
    return 1;
  }
  PrintLine("listening on " + svc.BaseURL());
  std::unique_ptr<DevService> release_svc;
  if (releases) {
    release_svc = StartReleases(std::move(*releases), release_port);
    if (!release_svc) return 1;
    PrintLine("releases on " + release_svc->BaseURL());
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  PrintLine(sig == SIGINT ? "interrupted; stopping" : "terminated; stopping");
  if (release_svc) release_svc->Stop();
  svc.Stop();
  return 0;
}
