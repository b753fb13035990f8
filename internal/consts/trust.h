#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// What the update path trusts: the release-signing keys and the hosts releases may come from.
namespace pelmora::consts {

// A web address split into the parts the trust rule looks at (RFC 3986, uriparser).
struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasUser = false;
  std::string host;  // exactly as written, without the brackets of an IPv6 address
  bool ipv6 = false;
  std::string port;  // as written; empty when none is given (also for "host:")

  // The host as written in an address (IPv6 in brackets), with ":port" when a port is given.
  std::string HostPort() const;
};

// Splits an address or a relative reference; fails on text that is not one.
base::Result<URL> ParseURL(std::string_view text);

// True only for an https address without user information, on port 443 (written or not), whose
// host is the web origin's host or the download host, compared exactly as written (letter case
// included). False when no address is given.
bool AllowedHost(const URL* u);
// The same for an address text; false when it does not parse.
bool AllowedHost(std::string_view text);

// The web origin's host (kWebOrigin without "https://").
std::string_view WebHost();

// Decodes each text (standard Base64) to a 32-byte Ed25519 public key, in the given order. A
// text that does not decode, or not to exactly 32 bytes, stops the program at once with
// "consts: 잘못된 공개키 <text>": a bad built-in key is a build fault.
std::vector<std::string> mustKeys(std::span<const std::string_view> texts);

// The build's release-signing keys (mustKeys of kReleaseKeys), decoded on first use. The update
// client calls it when it is made, so a bad key stops the program at start.
const std::vector<std::string>& ReleaseKeys();

}  // namespace pelmora::consts
