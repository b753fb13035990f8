// The short engine commands of a run: the version, Codex's login status and the registration of
// the tool endpoint with Codex.

#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/probe.h"
#include "internal/agent/sys.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kShortTimeout = 30s;
constexpr std::string_view kMarker = ".pelmora-mcp-url";

}  // namespace

std::string parseVersion(std::string_view out) {
  for (std::string_view piece : base::text::Fields(out)) {
    if (piece.size() > 2 && piece[0] >= '0' && piece[0] <= '9' &&
        piece.find('.') != std::string_view::npos) {
      return std::string(piece);
    }
  }
  return {};
}

std::string Sys::version(const base::Context& ctx, const std::string& exe,
                         const std::vector<std::string>& extra) const {
  auto [limited, cancel] =
      base::WithTimeout(ctx, ShortTimeout > base::Duration::zero() ? ShortTimeout : kShortTimeout);
  ShortResult r =
      runShort(limited, starter(),
               Cmd{.Path = exe, .Args = {"--version"}, .Env = ChildEnv(exe, extra), .Dir = Home});
  cancel();
  if (!r.Err || r.Status != 0) return {};
  return parseVersion(r.Out);
}

bool Sys::codexLoggedIn(const base::Context& ctx, const Paths& p, const std::string& codex) const {
  auto [limited, cancel] =
      base::WithTimeout(ctx, ShortTimeout > base::Duration::zero() ? ShortTimeout : kShortTimeout);
  ShortResult r = runShort(limited, starter(),
                           Cmd{.Path = codex,
                               .Args = {"login", "status"},
                               .Env = ChildEnv(codex, {"CODEX_HOME=" + p.Codex}),
                               .Dir = p.Work});
  cancel();
  return r.Err && r.Status == 0;
}

base::Status Sys::codexSetup(const base::Context& ctx, const Paths& p, const std::string& codex,
                             std::string_view url) const {
  const std::string marker = fsx::Join(p.Codex, kMarker);
  if (readSmall(marker) == url) return {};
  auto [limited, cancel] =
      base::WithTimeout(ctx, ShortTimeout > base::Duration::zero() ? ShortTimeout : kShortTimeout);
  ShortResult r = runShort(limited, starter(),
                           Cmd{.Path = codex,
                               .Args = {"mcp", "add", "pelmora", "--url", std::string(url),
                                        "--bearer-token-env-var", "PELMORA_RUN_TOKEN"},
                               .Env = ChildEnv(codex, {"CODEX_HOME=" + p.Codex}),
                               .Dir = p.Work});
  cancel();
  if (!r.Err) return r.Err;
  if (r.Status != 0) return base::Fail("codex mcp add 실패");
  return writeIfChanged(marker, std::string(url) + "\n");
}

}  // namespace pelmora::agent
