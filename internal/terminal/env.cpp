#include "internal/terminal/env.h"

#include <algorithm>
#include <memory>

#include "internal/base/text.h"

namespace pelmora::terminal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBegin = "\n__PELMORA_ENV_BEGIN__\n";
constexpr std::string_view kEnd = "__PELMORA_ENV_END__";
constexpr std::string_view kScript =
    R"(printf "\n__PELMORA_ENV_BEGIN__\n"; env -0 2>/dev/null || env; printf "__PELMORA_ENV_END__\n")";
constexpr size_t kMaxProbeOutput = 1 << 20;
constexpr std::string_view kDropped[] = {"PWD", "OLDPWD", "SHLVL", "_"};
constexpr std::string_view kSecretPatterns[] = {"PELMORA_*", "QUORBANE_*", "AGENT_DESKTOP_*"};

std::string_view nameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == entry.npos ? entry : entry.substr(0, eq);
}

bool secretName(std::string_view entry) {
  std::string name = base::text::ToUpperASCII(nameOf(entry));
  if (name.empty()) return false;
  for (std::string_view p : kSecretPatterns) {
    if (p.ends_with('*') ? name.starts_with(p.substr(0, p.size() - 1)) : name == p) return true;
  }
  return false;
}

bool startsEntry(std::string_view line) {
  auto eq = line.find('=');
  if (eq == line.npos || eq == 0) return false;
  return line.substr(0, eq).find_first_of(" \t") == line.npos;
}

// Collects the probe's output up to 1 MiB.
class envBuf {
 public:
  void Write(std::string_view p) {
    std::lock_guard lk(mu_);
    size_t room = kMaxProbeOutput - std::min(kMaxProbeOutput, b_.size());
    b_.append(p.substr(0, std::min(room, p.size())));
  }
  std::string Take() {
    std::lock_guard lk(mu_);
    return std::move(b_);
  }

 private:
  std::mutex mu_;
  std::string b_;
};

}  // namespace

std::optional<EnvList> parseEnv(std::string_view text) {
  auto b = text.find(kBegin);
  if (b == text.npos) return std::nullopt;
  text.remove_prefix(b + kBegin.size());
  auto e = text.find(kEnd);
  if (e == text.npos) return std::nullopt;
  std::string_view body = text.substr(0, e);

  std::vector<std::string> pieces;
  if (body.find('\0') != body.npos) {
    size_t pos = 0;
    while (true) {
      auto nul = body.find('\0', pos);
      pieces.emplace_back(body.substr(pos, nul == body.npos ? body.npos : nul - pos));
      if (nul == body.npos) break;
      pos = nul + 1;
    }
  } else {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (true) {
      auto nl = body.find('\n', pos);
      if (nl == body.npos) {
        // The piece after the final line break ends the list.
        if (pos < body.size()) lines.push_back(body.substr(pos));
        break;
      }
      lines.push_back(body.substr(pos, nl - pos));
      pos = nl + 1;
    }
    for (std::string_view line : lines) {
      if (startsEntry(line) || pieces.empty()) {
        pieces.emplace_back(line);
      } else {
        pieces.back().append("\n").append(line);
      }
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  }

  EnvList out;
  for (auto& p : pieces) {
    auto eq = p.find('=');
    if (eq == p.npos || eq == 0) continue;
    std::string_view name = std::string_view(p).substr(0, eq);
    if (std::ranges::find(kDropped, name) != std::end(kDropped)) continue;
    out.push_back(std::move(p));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

EnvList dropSecrets(const EnvList& env) {
  EnvList out;
  out.reserve(env.size());
  for (const auto& e : env) {
    if (!secretName(e)) out.push_back(e);
  }
  return out;
}

EnvList Scrub(const EnvList& env) {
  EnvList out;
  out.reserve(env.size() + 2);
  for (auto& e : dropSecrets(env)) {
    std::string name = base::text::ToUpperASCII(nameOf(e));
    if (name == "TERM" || name == "NO_COLOR") continue;
    out.push_back(std::move(e));
  }
  out.emplace_back("TERM=dumb");
  out.emplace_back("NO_COLOR=1");
  return out;
}

EnvList cmdEnv(const EnvList& env, const std::string& cwd) {
  EnvList out = Scrub(env);
  std::erase_if(out, [](const std::string& e) { return e.starts_with("PWD="); });
  out.push_back("PWD=" + cwd);
  return out;
}

EnvCache::EnvCache(Config c) : c_(std::move(c)) {
  if (c_.readTimeout <= Duration::zero()) c_.readTimeout = 5s;
  if (c_.ttl <= Duration::zero()) c_.ttl = 10min;
  if (c_.grace <= Duration::zero()) c_.grace = 200ms;
  if (c_.pipe <= Duration::zero()) c_.pipe = 2s;
}

EnvList EnvCache::Env(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (env_ && base::SteadyClock::now() - at_ < c_.ttl) return *env_;
  EnvList fresh = read(ctx);
  if (ctx.Done()) return fresh;
  env_ = fresh;
  at_ = base::SteadyClock::now();
  return fresh;
}

EnvList EnvCache::read(const base::Context& ctx) {
  auto got = readWith(ctx, {"-l", "-i"});
  if (!got && !ctx.Done()) got = readWith(ctx, {"-l"});
  if (got) return Scrub(*got);
  return Scrub(c_.base);
}

std::optional<EnvList> EnvCache::readWith(const base::Context& ctx,
                                          const std::vector<std::string>& extra) {
  auto [probeCtx, cancel] = base::WithTimeout(ctx, c_.readTimeout);
  Shell sh{.Path = c_.sh.Path, .Args = extra};
  sh.Args.insert(sh.Args.end(), c_.sh.Args.begin(), c_.sh.Args.end());
  auto buf = std::make_shared<envBuf>();
  RunReq req{.Command = std::string(kScript), .noStderr = true};
  const Waits waits{.grace = c_.grace, .pipe = c_.pipe};
  auto p = procRun::start(
      sh, dropSecrets(c_.base), req, [buf](std::string_view s) { buf->Write(s); }, waits);
  if (!p) {
    cancel();
    return std::nullopt;
  }
  (void)(*p)->wait(probeCtx, waits);
  p->reset();
  cancel();
  return parseEnv(buf->Take());
}

}  // namespace pelmora::terminal
