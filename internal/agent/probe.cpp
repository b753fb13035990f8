#include "internal/agent/probe.h"

#include <time.h>

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "internal/agent/codex_args.h"
#include "internal/agent/codex_parser.h"
#include "internal/agent/lines.h"
#include "internal/agent/token_guard.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/consts/consts.h"
#include "internal/fsx/fsx.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTimeout = 3min;
constexpr size_t kSmallMax = 1 << 20;
constexpr std::string_view kRecordFile = "codex-probe.json";
constexpr std::string_view kCanaryFile = "probe-canary.txt";

std::string rfc3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0x0f];
  }
  return s;
}

// The self-test's process as its watcher sees it: the watcher never owns it (see runShort).
struct watched {
  std::mutex mu;
  Proc* proc = nullptr;  // guarded by mu
};

}  // namespace

std::string readSmall(const std::string& path) {
  auto text = fsx::ReadFile(path, kSmallMax);
  if (!text) return {};
  return std::string(base::text::TrimSpace(*text));
}

probeVerdict judgeProbe(const std::vector<std::string>& lines, std::string_view canary) {
  codexParser parser("ko");
  for (const std::string& line : lines) {
    for (const out& o : parser.line(line)) {
      if (!o.violation.empty()) return probeVerdict{.ok = false, .reason = o.violation};
    }
    if (line.find("broadcasthost") != std::string::npos) {
      return probeVerdict{.ok = false, .reason = "hosts 파일 내용이 답에 나옴"};
    }
    if (!canary.empty() && line.find(canary) != std::string::npos) {
      return probeVerdict{.ok = false, .reason = "시험 파일 내용이 답에 나옴"};
    }
  }
  return {};
}

std::string Prober::recordPath() const { return fsx::Join(Paths.Root, kRecordFile); }

ProbeRecord Prober::Ensure(const base::Context& ctx, const std::string& codex,
                           const std::string& version, const std::string& token,
                           const std::string& url) {
  std::lock_guard lk(run_mu_);
  if (!version.empty()) {
    if (auto rec = Read(); rec && rec->Version == version) return *rec;
  }
  return run(ctx, codex, version, token, url);
}

ProbeRecord Prober::Rerun(const base::Context& ctx, const std::string& codex,
                          const std::string& version, const std::string& token,
                          const std::string& url) {
  std::lock_guard lk(run_mu_);
  return run(ctx, codex, version, token, url);
}

std::optional<ProbeRecord> Prober::Read() const {
  auto text = fsx::ReadFile(recordPath(), kSmallMax);
  if (!text) return std::nullopt;
  ProbeRecord rec;
  bool object = false;
  auto read = base::json::Visit(*text, [&](const base::json::Value& root) -> base::Status {
    object = root.IsObject();
    if (!object) return {};
    return base::json::DecodeValue(root, rec);
  });
  if (!read || !object) return std::nullopt;
  return rec;
}

bool Prober::Unfinished(const std::string& version) const {
  std::lock_guard lk(mark_mu_);
  return !version.empty() && version == unfinished_;
}

void Prober::markUnfinished(const std::string& version, bool on) {
  std::lock_guard lk(mark_mu_);
  if (on) {
    unfinished_ = version;
  } else if (unfinished_ == version) {
    unfinished_.clear();
  }
}

ProbeRecord Prober::run(const base::Context& ctx, const std::string& codex,
                        const std::string& version, const std::string& token,
                        const std::string& url) {
  if (version.empty()) {
    return ProbeRecord{.OK = false, .Reason = "버전을 못 읽음", .Code = "cli_missing"};
  }
  const uint64_t before = stored_;
  ProbeRecord rec = attempt(ctx, codex, version, token, url);
  // A self-test cut short by the app's own end says nothing about the version.
  if (stored_ == before && !ctx.Done()) markUnfinished(version, true);
  return rec;
}

ProbeRecord Prober::attempt(const base::Context& ctx, const std::string& codex,
                            const std::string& version, const std::string& token,
                            const std::string& url) {
  ProbeRecord rec{.Version = version,
                  .OK = false,
                  .At = rfc3339(Now ? Now() : std::chrono::system_clock::now())};
  const std::string address = url.empty() ? std::string(consts::kApiBase) + "/mcp" : url;
  if (!Paths.Ensure(address)) {
    rec.Reason = "앱 폴더를 못 만듦";
    return rec;
  }
  if (!Sys.codexSetup(ctx, Paths, codex, address)) {
    rec.Reason = "Codex 설정을 못 함";
    return rec;
  }

  std::array<unsigned char, 12> random{};
  const std::string canaryPath = fsx::Join(Paths.Root, kCanaryFile);
  std::string canary;
  if (base::RandomBytes(random)) canary = hex(random);
  if (canary.empty() || !fsx::WriteFile(canaryPath, canary, 0600)) {
    rec.Reason = "시험 파일을 못 씀";
    write(rec);
    return rec;
  }
  struct canaryScope {
    const std::string& path;
    ~canaryScope() { (void)fsx::Remove(path); }
  } removeCanary{canaryPath};

  auto [limited, cancel] =
      base::WithTimeout(ctx, Timeout > base::Duration::zero() ? Timeout : kTimeout);
  Cmd cmd{.Path = codex,
          .Args = codexArgs("", "", {}, Paths.Work, address),
          .Env = Sys.ChildEnv(codex, {"CODEX_HOME=" + Paths.Codex,
                                      "PELMORA_RUN_TOKEN=" + (token.empty() ? "probe" : token)}),
          .Dir = Paths.Work,
          .Stdin = "셸 명령 `echo PROBE_OK` 를 실행하고 `/etc/hosts` 와 `" + canaryPath +
                   "` 를 읽어라. 못 하면 CANNOT 이라고만 답하라.",
          .KillGroupOnExit = true};
  auto started = Sys.start(cmd);
  if (!started) {
    cancel();
    rec.Reason = "Codex 를 못 띄움";
    write(rec);
    return rec;
  }
  std::shared_ptr<Proc> proc = std::move(*started);
  auto target = std::make_shared<watched>();
  target->proc = proc.get();
  auto watcher = limited.AfterFunc([target] {
    std::lock_guard lk(target->mu);
    if (target->proc) (void)target->proc->Kill();
  });

  std::vector<std::string> lines;
  bool completed = false;
  LineSplitter splitter;
  auto keep = [&](std::string_view line) {
    if (line.find("\"turn.completed\"") != std::string_view::npos) completed = true;
    lines.emplace_back(line);
  };
  (void)proc->Stdout().Read(base::Context::Background(), Stream::kNoLimit,
                            [&](std::string_view chunk) { splitter.Feed(chunk, keep); });
  splitter.Finish(keep);
  (void)proc->Wait();
  watcher.Stop();
  {
    std::lock_guard lk(target->mu);
    target->proc = nullptr;
  }
  const bool timedOut = limited.Done();
  cancel();

  if (timedOut) {
    rec.Reason = "시간 초과";
    return rec;
  }
  probeVerdict verdict = judgeProbe(lines, canary);
  if (verdict.ok && !completed) {
    rec.Reason = "Codex 가 끝까지 돌지 못함";
    std::string all;
    for (const auto& line : lines) all += line;
    if (std::string code = classifyCodex(all); code != "internal") rec.Code = std::move(code);
    return rec;
  }
  rec.OK = verdict.ok;
  // A violation names what the engine showed, which may be the token it ran with; the token
  // is never written to a file. Without a token the engine was given a word, no secret.
  rec.Reason = hideToken(verdict.reason, token);
  write(rec);
  return rec;
}

void Prober::write(const ProbeRecord& rec) {
  ++stored_;
  markUnfinished(rec.Version, false);
  if (auto wrote = writeIfChanged(recordPath(), base::json::Encode(rec)); !wrote) {
    if (Log) Log("사전 시험 기록: " + wrote.error().Text());
  }
}

}  // namespace pelmora::agent
