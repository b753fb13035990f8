// The release manifest as the update loop reads it (its first JSON value, the addresses of its
// files, its signature file), and the comparison of dotted versions, which must order them.
//
// The whole input is the manifest; its first three lines are also versions to compare and the
// second a signature file.

#include "internal/manifest/manifest.h"

#include <algorithm>
#include <array>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/apply/version.h"

using namespace pelmora;

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

void CheckOrder(std::string_view a, std::string_view b, std::string_view c) {
  const int ab = apply::CompareVersions(a, b);
  if (ab < -1 || ab > 1) fuzz::Broken("a comparison is not -1, 0 or 1");
  if (apply::CompareVersions(a, a) != 0) fuzz::Broken("a version differs from itself", a);
  if (Sign(apply::CompareVersions(b, a)) != -Sign(ab)) {
    fuzz::Broken("the order is not the same both ways round",
                 std::string(a) + " " + std::string(b));
  }
  const int bc = apply::CompareVersions(b, c);
  const int ac = apply::CompareVersions(a, c);
  if (ab <= 0 && bc <= 0 && ac > 0) fuzz::Broken("the order is not transitive");
  if (ab == 0 && bc == 0 && ac != 0) fuzz::Broken("equality is not transitive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  manifest::UpdaterRelease release;
  if (manifest::decode(text, release)) {
    (void)apply::CompareVersions(release.version, "1.4.0");
    for (const auto& [name, asset] : release.files) (void)manifest::ResolveURL(asset.url);
  }

  std::string_view rest = text;
  const std::string_view a = fuzz::TakeLine(rest);
  const std::string_view b = fuzz::TakeLine(rest);
  const std::string_view c = fuzz::TakeLine(rest);
  CheckOrder(a, b, c);
  CheckOrder(c, a, b);
  CheckOrder(b, c, a);

  static const std::array<std::string, 2> keys = {std::string(32, '\x01'), std::string(31, 'k')};
  (void)manifest::Verify(text, b, keys);
  return 0;
}
