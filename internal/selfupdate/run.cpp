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
  if (!r) return base::Fail(base::Error::Wrap(r.error(), baseName(program)));
  if (!r->status.Success()) {
    std::string text = baseName(program) + ": " + r->status.Text();
    std::string_view out = base::text::TrimSpace(r->out);
    if (!out.empty()) text += ": " + std::string(out);
    return base::Fail(std::move(text));
  }
  return {};
}

base::Result<std::string> runOut(const std::string& program, const std::vector<std::string>& args,
                                 base::Duration limit) {
  proc::Spec spec{.path = program, .args = args};
  proc::RunOptions opts;
  opts.timeout = limit;
  return proc::Output(spec, opts);
}

}  // namespace pelmora::selfupdate
