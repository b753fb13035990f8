#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pelmora::link {

// The longest answer body read by default; the rest is never read.
inline constexpr size_t kMaxAnswerBody = 1 << 20;

// One answer of the service, whatever its status (redirects included).
struct HTTPAnswer {
  int status = 0;
  std::string body;  // at most the limit the request named: the start of a longer body
};

// The HTTP client of pairing: http:// in the clear, https:// with the link's TLS policy (the
// system's trust store, the certificate checked against the host, SNI; see dial.h).
//
// Each request gets a connection of its own, closed when the request ends. Redirects are never
// followed: a 3xx is an answer like any other. A request, reading the answer included, has at
// most the client's time-out; the end of the caller's context stops it at any point and closes
// the connection. One limit remains: a host name is looked up through the system's resolver,
// which cannot be interrupted, so a hung lookup holds the request until the system gives up
// (addresses given as IP literals never wait for it).
//
// THREAD SAFETY: a cheap, copyable value without shared state; any number of requests may run at
// once from any tasks. The request runs on the calling task.
class HTTPClient {
 public:
  // 0: 20 s.
  explicit HTTPClient(base::Duration timeout = {});

  base::Duration Timeout() const { return timeout_; }

  // Sends a POST of `body` with this Content-Type and reads the answer's status and at most
  // `maxBody` bytes of its body (a longer body is cut there, and that is no error). Errors name
  // the request ("Post \"<url>\": ..."); when `ctx` ends first the error wraps the context's, so
  // Is(err, kCanceled) and Is(err, kDeadlineExceeded) tell it.
  base::Result<HTTPAnswer> Post(const base::Context& ctx, std::string_view url,
                                std::string_view contentType, std::string_view body,
                                size_t maxBody = kMaxAnswerBody) const;

 private:
  base::Duration timeout_;
};

// The pairing client kept in the dependency record: at most 20 s per request (0: that default),
// redirects never followed.
HTTPClient NewHTTP(base::Duration timeout = {});

}  // namespace pelmora::link
