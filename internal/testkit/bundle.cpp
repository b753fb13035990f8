#include "internal/testkit/bundle.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "internal/proc/proc.h"
#include "internal/testkit/files.h"

namespace pelmora::testkit {
namespace {

// A single-quoted shell word.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string MakeBundle(const std::string& parent, const FakeBundleOptions& options) {
  const std::string bundle = parent + "/" + options.name;
  std::error_code ec;
  std::filesystem::remove_all(bundle, ec);
  if (ec) throw std::runtime_error("remove " + bundle + ": " + ec.message());
  WriteText(bundle + "/Contents/MacOS/" + options.exec,
            "#!/bin/sh\n"
            "if [ \"$1\" = \"--version\" ]; then\n"
            "  printf '%s\\n' " +
                shellQuote(options.version) +
                "\n"
                "  exit 0\n"
                "fi\n" +
                options.script + "\n",
            0755);
  if (!options.team.empty()) {
    WriteText(bundle + "/Contents/_CodeSignature/team", options.team + "\n");
  }
  return bundle;
}

void ZipFolder(const std::string& folder, const std::string& zip) {
  std::filesystem::path p(folder);
  proc::Spec spec{.path = "/usr/bin/zip",
                  .args = {"-q", "-r", "-y", zip, p.filename().string()},
                  .dir = p.parent_path().string(),
                  .err = proc::Output::kMerge};
  auto r = proc::Run(spec);
  if (!r) throw std::runtime_error("zip: " + r.error().Text());
  if (!r->status.Success()) throw std::runtime_error("zip: " + r->status.Text() + ": " + r->out);
}

}  // namespace pelmora::testkit
