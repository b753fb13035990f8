#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/consts/trust.h"
#include "internal/manifest/client.h"
#include "internal/manifest/errors.h"

// The signed release manifest: fetched over HTTPS, checked under the build's release keys,
// decoded, and the addresses of its files resolved against the web origin.
//
// Every failure wraps exactly one of ErrVerify, ErrNetwork (errors.h). Nothing is written to
// disk and nothing is kept between calls; every operation runs on the calling task and may run
// on several tasks at once.
namespace pelmora::manifest {

inline constexpr int64_t kManifestLimit = 1 << 20;  // bytes of the manifest
inline constexpr int64_t kSignatureLimit = 4096;    // bytes of its ".sig" file

// One release file.
struct Asset {
  std::string url;     // absolute, or relative to the web origin's root
  std::string sha256;  // 64 hexadecimal characters, letter case free
  int64_t size = 0;    // bytes; zero or less: unknown

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("url", &Asset::url), base::json::F("sha256", &Asset::sha256),
                      base::json::F("size", &Asset::size));
};

// The release manifest (/downloads/app.json).
struct UpdaterRelease {
  std::string version;  // dotted numbers
  std::string releasedAt;
  std::vector<std::string> notes;
  // "darwin-universal" (zip of the bundle), "windows-amd64", "linux-amd64", "linux-arm64".
  std::map<std::string, Asset> files;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("version", &UpdaterRelease::version),
                      base::json::F("releasedAt", &UpdaterRelease::releasedAt),
                      base::json::F("notes", &UpdaterRelease::notes),
                      base::json::F("files", &UpdaterRelease::files));
};

// The body of `url` (an allowed address), at most `limit` bytes, sent with Cache-Control
// "no-cache" and User-Agent "PelmoraUpdater/<version>". Exactly `limit` bytes are accepted.
// ErrVerify: the address is not allowed, a redirect was refused, the status is neither 200 nor
// a passing one, the body is longer than `limit`. ErrNetwork: the connection or reading failed,
// the status is 429 or 500 and above.
base::Result<std::string> Get(const base::Context& ctx, const Client& client, std::string_view url,
                              int64_t limit);

// The manifest at `url` (at most 1 MiB), checked against its signature at `url` + ".sig" (at
// most 4096 bytes) under `keys`. A signature that cannot be fetched for any reason but the
// network fails with ErrVerify as "verify: 서명 파일을 받지 못함".
base::Result<std::string> FetchSigned(const base::Context& ctx, const Client& client,
                                      std::string_view url,
                                      std::span<const std::string> keys = consts::ReleaseKeys());

// Checks the signature file (standard Base64 of a 64-byte Ed25519 signature, white space around
// it allowed) over the exact bytes of `message`, under the first of `keys` that verifies it (keys
// that are not 32 bytes are skipped). Plain Ed25519: no context, no pre-hash.
base::Status Verify(std::string_view message, std::string_view signature,
                    std::span<const std::string> keys);

// Reads the first JSON value of `bytes` into `out` (what follows it is not looked at). Failure:
// ErrVerify as "verify: 버전 정보를 읽지 못함: <why>". Used by LoadRelease.
base::Status decode(std::string_view bytes, UpdaterRelease& out);

// FetchSigned of the web origin followed by `path`, decoded.
base::Result<UpdaterRelease> LoadRelease(const base::Context& ctx, const Client& client,
                                         std::string_view path,
                                         std::span<const std::string> keys = consts::ReleaseKeys());

// The absolute address of an Asset's url: resolved against the web origin's root, and allowed
// (consts::AllowedHost), else ErrVerify.
base::Result<std::string> ResolveURL(std::string_view url);

// The User-Agent of every update request: "PelmoraUpdater/" and the build version.
std::string UserAgent();

}  // namespace pelmora::manifest
