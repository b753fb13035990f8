#pragma once

#include <string>

// Fake application bundles for the tests of installing, adopting and updating.
namespace pelmora::testkit {

struct FakeBundleOptions {
  std::string version = "1.0.0";  // what the executable prints for --version
  // The signing team recorded in Contents/_CodeSignature/team, which the stand-in codesign
  // checks; empty: the bundle is not signed.
  std::string team;
  std::string name = "Pelmora.app";
  std::string exec = "pelmora-app";
  // Shell commands the executable runs for any other argument (after "--version" is handled).
  std::string script = "exit 0";
};

// Creates <parent>/<name> with Contents/MacOS/<exec>, a small /bin/sh script (mode 0755), and
// the team marker; answers the bundle's path. An existing bundle there is replaced.
std::string MakeBundle(const std::string& parent, const FakeBundleOptions& options = {});

// Zips a folder into `zip` with the folder itself at the archive's top level (zip -r -y: links
// stay links, modes are kept). Throws std::runtime_error when zip fails.
void ZipFolder(const std::string& folder, const std::string& zip);

}  // namespace pelmora::testkit
