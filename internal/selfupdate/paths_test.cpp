#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/selfupdate/self.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::selfupdate {
namespace {

TEST(SamePathTest, ComparesCleanedPathsWithoutRegardToCase) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/x/Pelmora.app/Contents/MacOS/pelmora-app", "/x/Pelmora.app/Contents/MacOS/pelmora-app",
       true},
      {"/x/Pelmora.app/Contents/MacOS/pelmora-app", "/X/pelmora.APP/contents/macos/PELMORA-APP",
       true},
      {"/x/./y//z/", "/x/y/z", true},
      {"/x/w/../y", "/x/y", true},
      {"/x/y", "/x/yy", false},
      {"/x/y", "x/y", false},
      // Unicode simple folding: the Kelvin sign folds with k, the long s with s, Ä with ä.
      {"/x/\u212Aey", "/x/key", true},
      {"/x/\u017Fun", "/x/SUN", true},
      {"/x/\u00C4pfel", "/x/\u00E4pfel", true},
      {"/x/\u00C4pfel", "/x/Apfel", false},
      // Bytes that are not UTF-8 are only the same as themselves.
      {"/x/\xff", "/x/\xff", true},
      {"/x/\xff", "/x/\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(SamePathTest, ResolvesSymbolicLinks) {
  testkit::TempDir tmp;
  testkit::WriteText(tmp.Sub("real/exe"), "x");
  testkit::MakeSymlink(tmp.Sub("real"), tmp.Sub("link"));
  EXPECT_TRUE(samePath(tmp.Sub("link/exe"), tmp.Sub("real/exe")));
  EXPECT_TRUE(samePath(tmp.Sub("link/../real/exe"), tmp.Sub("real/exe")));
  EXPECT_FALSE(samePath(tmp.Sub("link"), tmp.Sub("real/exe")));
}

TEST(BundleOfTest, FindsTheBundleOfAnExecutable) {
  struct Case {
    std::string exe;
    std::optional<std::string> bundle;
  };
  const Case cases[] = {
      {"/A/Pelmora.app/Contents/MacOS/pelmora-app", "/A/Pelmora.app"},
      {"/A/Other Name.app/Contents/MacOS/x", "/A/Other Name.app"},
      {"/A/Pelmora.APP/Contents/MacOS/pelmora-app", std::nullopt},
      {"/A/Pelmora.app/Contents/Helpers/pelmora-app", std::nullopt},
      {"/A/Pelmora.app/contents/MacOS/pelmora-app", std::nullopt},
      {"/A/Pelmora/Contents/MacOS/pelmora-app", std::nullopt},
      {"/usr/local/bin/pelmora-app", std::nullopt},
      {"pelmora-app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleOf(c.exe), c.bundle) << c.exe;
}

}  // namespace
}  // namespace pelmora::selfupdate
