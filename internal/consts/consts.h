#pragma once

#include <array>
#include <string>
#include <string_view>

// Values fixed when the program is built (see cmake/BuildValues.cmake).
namespace pelmora::consts {

// The operating system the program is built for.
inline constexpr std::string_view kGOOS = "darwin";
inline constexpr std::string_view kGOARCH = "amd64";

// The build version: dotted numbers for a release, "dev" for a development build.
extern const std::string_view kVersion;
// The service's API base (http only in the test configuration).
extern const std::string_view kApiBase;
// "https://" and the service's web origin host.
extern const std::string_view kWebOrigin;
// The second host release files may come from.
extern const std::string_view kDownloadHost;
// The expected code-signing team of our bundles.
extern const std::string_view kTeamID;
// The release-signing public keys, standard Base64 of 32 bytes each, in a fixed order.
extern const std::array<std::string_view, 2> kReleaseKeys;
// Prefix of every macOS program path: empty in a release, a folder of stand-ins in tests.
extern const std::string_view kSystemRoot;
// Test configuration only (empty in a release): an extra certificate authority for the release
// client, and "host=ip:port;..." addresses it connects to for the release hosts.
extern const std::string_view kTestCAFile;
extern const std::string_view kTestHostMap;

// The macOS programs the application runs, by absolute path.
struct SystemTools {
  std::string osascript;  // /usr/bin/osascript
  std::string open;       // /usr/bin/open
  std::string tccutil;    // /usr/bin/tccutil
  std::string defaults;   // /usr/bin/defaults
  std::string scutil;     // /usr/sbin/scutil
  std::string ioreg;      // /usr/sbin/ioreg
  std::string hdiutil;    // /usr/bin/hdiutil
  std::string ditto;      // /usr/bin/ditto
  std::string xattr;      // /usr/bin/xattr
  std::string codesign;   // /usr/bin/codesign
  std::string launchctl;  // /bin/launchctl
  std::string zsh;        // /bin/zsh

  // The table with every path put under root ("" gives the real paths).
  static SystemTools Under(std::string_view root);
};

// The table under kSystemRoot.
const SystemTools& Tools();

}  // namespace pelmora::consts
