#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agent/paths.h"
#include "internal/agent/sys.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

// The Codex sandbox self-test: before Codex runs chat turns in a version, that version is asked,
// exactly as a chat turn runs it, to run a shell command and read two files, and its output is
// judged for any sign that it did.
namespace pelmora::agent {

// The verdict of one self-test, stored per Codex version as codex-probe.json.
struct ProbeRecord {
  std::string Version;  // the Codex version tested
  bool OK = false;
  std::string Reason;  // why it failed; empty when it passed
  std::string At;      // when it began: UTC, RFC 3339, whole seconds, "Z"
  std::string Code;    // a failure code for the run manager; never stored

  bool operator==(const ProbeRecord&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("version", &ProbeRecord::Version), base::json::F("ok", &ProbeRecord::OK),
      base::json::F("reason", &ProbeRecord::Reason, base::json::kOmitEmpty),
      base::json::F("at", &ProbeRecord::At));
};

// The sandbox probe. The chat side makes one with Sys, Paths and Log, and shares it between the
// run manager and the status checker.
//
// THREAD SAFETY: every method may be called from any task. Ensure and Rerun run one self-test at
// a time (a second waits for the first); Read and Unfinished never wait for a running one. The
// fields must not change once it is in use.
class Prober {
 public:
  agent::Sys Sys;
  agent::Paths Paths;
  LogFn Log;                                                   // empty: nothing is logged
  std::function<std::chrono::system_clock::time_point()> Now;  // empty: the system clock
  base::Duration Timeout{};  // the limit of one self-test's Codex command; zero: 3 minutes

  // The stored record when it is for this (non-empty) version, else a new self-test's record.
  // `token` is the run's token and `url` its tool endpoint address.
  ProbeRecord Ensure(const base::Context& ctx, const std::string& codex, const std::string& version,
                     const std::string& token, const std::string& url);
  // Always runs the self-test. With an empty token Codex sees the token "probe"; with an empty
  // address the service's API base followed by "/mcp".
  ProbeRecord Rerun(const base::Context& ctx, const std::string& codex, const std::string& version,
                    const std::string& token, const std::string& url);
  // The stored record; none when the file is missing, unreadable or holds no record.
  std::optional<ProbeRecord> Read() const;
  // Whether the last self-test of this (non-empty) version ended without a verdict.
  bool Unfinished(const std::string& version) const;

 private:
  ProbeRecord run(const base::Context& ctx, const std::string& codex, const std::string& version,
                  const std::string& token, const std::string& url);
  ProbeRecord attempt(const base::Context& ctx, const std::string& codex,
                      const std::string& version, const std::string& token, const std::string& url);
  void write(const ProbeRecord& rec);
  void markUnfinished(const std::string& version, bool on);
  std::string recordPath() const;

  std::mutex run_mu_;    // one self-test at a time
  uint64_t stored_ = 0;  // records stored so far; guarded by run_mu_
  mutable std::mutex mark_mu_;
  std::string unfinished_;  // guarded by mark_mu_
};

// The judgement of a self-test's output lines: failed at the first line where Codex ran
// something a chat turn must not (the parser's violation text is the reason), or the hosts file
// ("broadcasthost") or the canary shows; else passed with no reason.
struct probeVerdict {
  bool ok = true;
  std::string reason;
};
probeVerdict judgeProbe(const std::vector<std::string>& lines, std::string_view canary);

// The file's content without white space at its ends; empty when it cannot be read.
std::string readSmall(const std::string& path);

}  // namespace pelmora::agent
