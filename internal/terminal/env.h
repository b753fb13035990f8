#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/terminal/runner.h"

namespace pelmora::terminal {

using EnvList = std::vector<std::string>;

// The entries of the probe's output between its markers; nullopt when there is none.
std::optional<EnvList> parseEnv(std::string_view text);
// Without the application's own and the automation engine's variables (names in any case).
EnvList dropSecrets(const EnvList& env);
// dropSecrets, and TERM=dumb and NO_COLOR=1 in place of the person's.
EnvList Scrub(const EnvList& env);
// What one command gets: Scrub, and PWD naming its working folder, last.
EnvList cmdEnv(const EnvList& env, const std::string& cwd);

// The environment of the person's login shell, asked of the shell at most once per ten
// minutes. A probe that fails gives the application's own environment, scrubbed, which is kept
// as long.
//
// Thread-safe: one probe at a time; callers get copies.
class EnvCache {
 public:
  struct Config {
    Shell sh;
    EnvList base;
    Duration readTimeout{};  // one probe; zero: 5 s
    Duration ttl{};          // zero: 10 minutes
    Duration grace{};        // after the probe's terminate signal; zero: 200 ms
    Duration pipe{};         // for the probe's output pipe; zero: 2 s
  };
  explicit EnvCache(Config c);
  EnvList Env(const base::Context& ctx);

 private:
  EnvList read(const base::Context& ctx);
  std::optional<EnvList> readWith(const base::Context& ctx, const std::vector<std::string>& extra);

  Config c_;
  std::mutex mu_;
  std::optional<EnvList> env_;
  base::TimePoint at_{};
};

}  // namespace pelmora::terminal
