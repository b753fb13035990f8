#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

// What the link client and the pairing client share to reach the service: the parts of its
// address and one TLS policy. TLS is never switched off: the chain is checked against the
// system's trust store (OpenSSL's default paths), the certificate must name the very host, the
// host name goes out by SNI, and TLS 1.2 is the oldest version spoken.
namespace pelmora::link {

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  bool hostIsIP = false;
  std::string port;
  std::string hostHeader;  // host, bracketed when IPv6, with the port when one was given
  std::string target;      // path and query exactly as written, at least "/"
};

// Splits an absolute address whose scheme is `plain` or `secure` (ASCII case ignored; `secure`
// means TLS). The error says only what is wrong ("no host", "the scheme must be ws or wss"); the
// caller names the address.
base::Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view plain,
                                     std::string_view secure);

// Sets a client context to the policy above. The store is read when the context is made, so a
// changed store counts from the next context on.
base::Status ConfigureTLS(SSL_CTX* ctx);

// Makes one connection check its certificate against `to` (name or address, no partial
// wildcards) and send the host name by SNI.
base::Status ExpectPeer(SSL* ssl, const Endpoint& to);

// "75s", or "300ms" for a time-out shortened by a test.
std::string DurationText(base::Duration d);

}  // namespace pelmora::link
