#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/testkit/devservice/devservice.h"

// Test helpers for releases: signing keys and signatures made at run time, signed manifests
// published on the development service, and a throw-away certificate authority for the release
// hosts. Nothing here keeps a key anywhere but in memory.
namespace pelmora::testkit {

// An Ed25519 release-signing key.
struct ReleaseKey {
  std::string private_pem;    // PKCS#8
  std::string public_raw;     // the 32 bytes of the public key
  std::string public_base64;  // the same in standard Base64: the form of the build values
};

// A new key from the secure generator.
base::Result<ReleaseKey> NewReleaseKey();
// A key from a PEM file, such as the test build's <build>/release-keys/release-1.pem
// (kReleaseKeyFiles in test_values.h).
base::Result<ReleaseKey> LoadReleaseKey(const std::string& pem_path);

// The signature file of `message` as the service serves it: the standard Base64 text of the
// plain Ed25519 signature over the exact bytes, and a line break.
base::Result<std::string> SignRelease(const ReleaseKey& key, std::string_view message);

// Publishes `manifest` at `path` (under /downloads/) and its signature at `path` + ".sig".
base::Status PublishSigned(DevService& svc, const std::string& path, std::string manifest,
                           const ReleaseKey& key);

// The SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// A throw-away certificate authority and a P-256 server certificate it signed for `hosts` (DNS
// names), valid from an hour ago for a day. A client that trusts `ca_pem` accepts the server for
// those names only; a client using only the system's store refuses it.
struct TestAuthority {
  std::string ca_pem;
  TestCertificate server;  // give to DevServiceOptions::tls_cert_pem / tls_key_pem
};
base::Result<TestAuthority> MakeTestAuthority(const std::vector<std::string>& hosts);

}  // namespace pelmora::testkit
