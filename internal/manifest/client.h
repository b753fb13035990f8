#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pelmora::manifest {

// The whole exchange of one request: connecting, every redirect and reading the body.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(300);
// Redirects followed at most; the next one is refused.
inline constexpr int kMaxRedirects = 4;

struct ClientOptions {
  // One more certificate authority (PEM) to trust besides the system's store. Test
  // configuration only; empty in a release.
  std::string extra_ca_pem;
  // The same from a file, read for each request (a missing file fails the request).
  std::string extra_ca_file;
  // Host name -> "address:port" to connect to instead of looking the host up. TLS still sends
  // and checks the host name of the address. Test configuration only; empty in a release.
  std::map<std::string, std::string, std::less<>> hosts;
  // Zero: kDefaultTimeout.
  base::Duration timeout{};
};

// "host=address:port;host2=address:port" (the build value's form) as a map. Blanks around the
// parts are dropped; an entry without "=" or without a port is left out.
std::map<std::string, std::string, std::less<>> ParseHostMap(std::string_view text);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer to a request, its body still on the connection. The connection closes when the
// answer is destroyed, whether or not the body was read to its end.
//
// THREAD SAFETY: one task uses an answer at a time. Reading runs on the calling task.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int Status() const;
  // The body's length as the answer declares it; nullopt when it declares none.
  std::optional<uint64_t> ContentLength() const;
  // The address that answered (the last one of a redirect chain).
  const std::string& URL() const;

  // Reads at most `size` bytes of the body into `buf`: 0 once the body has ended. Fails when
  // the connection breaks, the caller's context ends or the client's time-out passes.
  base::Result<size_t> Read(char* buf, size_t size);

  struct Impl;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The HTTPS client of every update transfer (the manifest, its signature, the release file).
//
// Only https; TLS as the service link speaks it (the system's trust store, the certificate
// checked against the host, SNI, TLS 1.2 at least) plus the optional extra authority. The body
// arrives exactly as served: no Accept-Encoding is sent and nothing is decoded.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed by the client itself, each
// checked before it is followed: after kMaxRedirects the next one fails with ErrVerify as
// "verify: 넘겨 주기가 너무 많음", and one to an address outside consts::AllowedHost with
// ErrVerify as "verify: 허용 안 된 주소로 넘겨 줌 <host>". Every request gets connections of its
// own. The time-out bounds the whole exchange, reading the body included; the caller's context
// ending stops it at any point.
//
// THREAD SAFETY: a cheap, copyable value without shared state; any number of requests may run at
// once from any tasks. Each runs on the calling task.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  base::Duration Timeout() const { return options_.timeout; }

  // Sends a GET for `url` with these headers (a Host header is added) and answers once the head
  // of the final answer is read. Every error is named after the request that failed
  // ("Get \"<url>\": ..."); a refused redirect keeps its ErrVerify class, a context that ended
  // its kind (base::kCanceled, base::kDeadlineExceeded).
  base::Result<Response> Get(const base::Context& ctx, std::string_view url,
                             const Headers& headers) const;

 private:
  ClientOptions options_;
};

// The update client of the built program: the default time-out, with the test configuration's
// authority (consts::kTestCAFile) and host map (consts::kTestHostMap), both empty in a release.
// Also checks the build's release keys (consts::ReleaseKeys), which stops the program when one is
// bad.
Client NewClient();

}  // namespace pelmora::manifest
