#include <fmt/format.h>

#include <iterator>
#include <string>

#include "internal/base/text.h"
#include "internal/proc/proc.h"
#include "internal/selfupdate/self.h"

namespace pelmora::selfupdate {
namespace {

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Status runCmd(const std::string& program, const std::vector<std::string>& args) {
  proc::Spec spec{.path = program, .args = args, .err = proc::Output::kMerge};
  auto r = proc::Run(spec);
  if (!r) {
    return base::Fail(base::Error::Wrap(r.error(), baseName(program)));
  }
  if (r->status.Success()) return {};
  std::string text = fmt::format("{}: {}", baseName(program), r->status.Text());
  if (auto out = base::text::TrimSpace(r->out); !out.empty())
    fmt::format_to(std::back_inserter(text), " {}", out);
  return base::Fail(std::move(text));
}

base::Result<std::string> runOut(const std::string& program, const std::vector<std::string>& args,
                                 base::Duration limit) {
  proc::Spec spec{.path = program, .args = args};
  proc::RunOptions opts;
  opts.timeout = limit;
  return proc::Output(spec, opts);
}

base::Status Self::exec(const std::string& program, const std::vector<std::string>& args) const {
  return Exec ? Exec(program, args) : runCmd(program, args);
}

base::Status Self::verifyApp(const std::string& bundle, const std::string& team) const {
  std::string requirement =
      "=anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
  // runCmd's failure text is exactly "codesign: <failure> <output>".
  return exec(Tools.codesign, {"--verify", "--deep", "--strict", "-R", requirement, bundle});
}

base::Status Self::verify(const std::string& bundle) const {
  return Verify ? Verify(bundle, TeamID) : verifyApp(bundle, TeamID);
}

}  // namespace pelmora::selfupdate
