#include "internal/manifest/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "internal/base/text.h"
#include "internal/consts/consts.h"
#include "internal/consts/trust.h"
#include "internal/fsx/fsx.h"
#include "internal/link/dial.h"
#include "internal/manifest/errors.h"
#include "internal/manifest/url.h"
#include "internal/netlib/stream.h"

namespace pelmora::manifest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// A release answer's head is small; this only keeps a runaway server from filling memory.
constexpr uint32_t kHeaderLimit = 64 << 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isIP(const std::string& host) {
  std::array<unsigned char, 16> buf;
  return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

// Adds every certificate of a PEM text to the context's trust store.
base::Status trustPEM(SSL_CTX* ctx, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail("tls: cannot read the extra authority");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) return base::Fail("tls: no certificate in the extra authority");
  return {};
}

// An authority file is a few certificates; this only keeps a wrong path from filling memory.
constexpr size_t kMaxAuthorityFile = 1 << 20;

// A client context with the service link's TLS policy and the extra authority, if any.
base::Result<std::shared_ptr<ssl::context>> makeContext(const ClientOptions& o) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("tls: {}", e.what()));
  }
  if (auto st = link::ConfigureTLS(ctx->native_handle()); !st) return base::Fail(st.error());
  std::string pem = o.extra_ca_pem;
  if (!o.extra_ca_file.empty()) {
    auto file = fsx::ReadFile(o.extra_ca_file, kMaxAuthorityFile);
    if (!file) {
      return base::Fail(fmt::format("tls: cannot read the extra authority {}", o.extra_ca_file));
    }
    pem += "\n" + *file;
  }
  if (!base::text::TrimSpace(pem).empty()) {
    if (auto st = trustPEM(ctx->native_handle(), pem); !st) return base::Fail(st.error());
  }
  return ctx;
}

}  // namespace

// One exchange: the current hop's connection and the parser of its answer. The io_context runs
// on the calling task, step by step; the only thing that reaches in from elsewhere is stop(),
// posted when the caller's context ends.
struct Response::Impl {
  using Stream = netlib::Stream;

  Impl(std::shared_ptr<ssl::context> c, std::string timeoutText)
      : sslctx(std::move(c)), timeoutText(std::move(timeoutText)) {}

  net::io_context ioc{1};  // first: destroyed last
  std::shared_ptr<ssl::context> sslctx;
  std::string timeoutText;
  net::steady_timer deadline{ioc};
  tcp::resolver resolver{ioc};
  std::optional<Stream> stream;
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::string url;
  std::optional<base::Error> reason;  // why the exchange was stopped
  base::AfterFuncHandle watch;        // the caller's context

  void start(base::TimePoint at) {
    deadline.expires_at(at);
    deadline.async_wait([this](beast::error_code ec) {
      if (!ec) stop(base::Error(timeoutText));
    });
  }

  // Ends the exchange at once: the step under way fails, and so does every later one.
  void stop(base::Error why) {
    if (reason) return;
    reason = std::move(why);
    resolver.cancel();
    closeStream();
  }

  void closeStream() {
    if (!stream) return;
    beast::get_lowest_layer(*stream).close();
  }

  // Runs the io_context on this task until the operation that `begin` starts has completed.
  template <class Begin>
  beast::error_code step(Begin begin) {
    if (reason) return net::error::operation_aborted;
    std::optional<beast::error_code> out;
    begin([&out](beast::error_code ec) { out = ec; });
    while (!out) {
      if (ioc.stopped()) ioc.restart();
      // Never out of work while the operation is pending: its handler is queued.
      if (ioc.run_one() == 0 && !out) return net::error::operation_aborted;
    }
    return *out;
  }

  base::Error failure(std::string_view what, beast::error_code ec) const {
    if (reason) return *reason;
    return base::Error(fmt::format("{}: {}", what, ec.message()));
  }

  // Connects to `to` (or where the host map sends it), speaks TLS, sends the request and reads
  // the head of the answer.
  base::Status exchange(const link::Endpoint& to, const ClientOptions& o, const Headers& headers) {
    closeStream();
    stream.reset();
    buf.clear();
    try {
      stream.emplace(ioc, sslctx.get());
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("tls: {}", e.what()));
    }
    std::string host = to.host, port = to.port;
    if (auto it = o.hosts.find(to.host); it != o.hosts.end()) {
      std::string_view addr = it->second;
      size_t colon = addr.rfind(':');
      host = std::string(addr.substr(0, colon));
      port = std::string(addr.substr(colon + 1));
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
    }
    auto flags = isIP(host) ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                            : tcp::resolver::numeric_service;
    tcp::resolver::results_type found;
    beast::error_code ec = step([&](auto done) {
      resolver.async_resolve(host, port, flags,
                             [&found, done](beast::error_code ec, tcp::resolver::results_type r) {
                               found = std::move(r);
                               done(ec);
                             });
    });
    if (ec) return base::Fail(failure("lookup", ec));
    ec = step([&](auto done) {
      beast::get_lowest_layer(*stream).async_connect(
          found, [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
    });
    if (ec) return base::Fail(failure("connect", ec));
    if (auto st = link::ExpectPeer(stream->native_handle(), to); !st) return st;
    ec = step([&](auto done) { stream->asyncHandshake(ssl::stream_base::client, done); });
    if (ec) return base::Fail(failure("tls", ec));

    http::request<http::empty_body> req{http::verb::get, to.target, 11};
    req.set(http::field::host, to.hostHeader);
    for (const auto& [name, value] : headers) req.set(name, value);
    ec = step([&](auto done) {
      http::async_write(*stream, req, [done](beast::error_code ec, size_t) { done(ec); });
    });
    if (ec) return base::Fail(failure("write", ec));

    for (;;) {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      // The body is cut by the caller's own count, never refused for its length. (Boost 1.74
      // compares a declared length against an absent limit as if it were exceeded, so "no
      // limit" is the largest one.)
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      ec = step([&](auto done) {
        http::async_read_header(*stream, buf, *parser,
                                [done](beast::error_code ec, size_t) { done(ec); });
      });
      if (ec) return base::Fail(failure("read", ec));
      int status = static_cast<int>(parser->get().result_int());
      // Interim answers (100 Continue, 103 Early Hints) come before the real one.
      if (status < 100 || status >= 200 || status == 101) return {};
    }
  }

  base::Result<size_t> read(char* p, size_t size) {
    if (reason) return base::Fail(*reason);
    if (!parser || parser->is_done() || size == 0) return 0;
    for (;;) {
      auto& body = parser->get().body();
      body.data = p;
      body.size = size;
      beast::error_code ec = step([&](auto done) {
        http::async_read(*stream, buf, *parser, [done](beast::error_code ec, size_t) { done(ec); });
      });
      size_t got = size - parser->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return base::Fail(failure("read", ec));
      if (got > 0 || parser->is_done()) return got;
    }
  }
};

Response::Response(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->watch.Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Response::~Response() {
  if (impl_) impl_->watch.Stop();
}

int Response::Status() const { return static_cast<int>(impl_->parser->get().result_int()); }

std::optional<uint64_t> Response::ContentLength() const {
  auto n = impl_->parser->content_length();
  if (!n) return std::nullopt;
  return *n;
}

const std::string& Response::URL() const { return impl_->url; }

base::Result<size_t> Response::Read(char* buf, size_t size) { return impl_->read(buf, size); }

std::map<std::string, std::string, std::less<>> ParseHostMap(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    size_t end = text.find_first_of(";,");
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view host = base::text::TrimSpace(entry.substr(0, eq));
    std::string_view addr = base::text::TrimSpace(entry.substr(eq + 1));
    size_t colon = addr.rfind(':');
    if (host.empty() || colon == std::string_view::npos || colon == 0 || colon + 1 == addr.size()) {
      continue;
    }
    out.insert_or_assign(std::string(host), std::string(addr));
  }
  return out;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.timeout == base::Duration::zero()) options_.timeout = kDefaultTimeout;
}

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url_text,
                                   const Headers& headers) const {
  std::string url(url_text);
  auto named = [&url](const base::Error& e) {
    return base::Fail(base::Error::Wrap(e, fmt::format("Get \"{}\"", url)));
  };
  if (auto err = ctx.Err()) return named(*err);
  auto sslctx = makeContext(options_);
  if (!sslctx) return named(sslctx.error());

  auto impl = std::make_shared<Response::Impl>(
      std::move(*sslctx), "no complete answer within " + link::DurationText(options_.timeout));
  impl->start(base::detail::SaturatingAdd(base::SteadyClock::now(), options_.timeout));
  // The caller's context may end on another thread at any moment: the exchange hears of it on
  // its own io_context, and only while it still exists.
  std::weak_ptr<Response::Impl> weak = impl;
  impl->watch = ctx.AfterFunc([weak, ctx] {
    auto live = weak.lock();
    if (!live) return;
    base::Error why = ctx.Err().value_or(base::Error(base::kCanceled));
    net::post(live->ioc, [in = live.get(), why] { in->stop(why); });
  });
  Response res(impl);  // from here on the watch is stopped on every way out

  for (int followed = 0;; ++followed) {
    auto to = link::ParseEndpoint(url, "http", "https");
    if (!to) return named(to.error());
    if (!to->tls) return named(base::Error("only https is spoken"));
    impl->url = url;
    if (auto st = impl->exchange(*to, options_, headers); !st) return named(st.error());

    int status = res.Status();
    std::string location(impl->parser->get()[http::field::location]);
    if (!isRedirect(status) || location.empty()) return res;

    auto next = ResolveReference(url, location);
    if (!next) {
      return named(base::Error(fmt::format("failed to parse Location header \"{}\": {}", location,
                                           next.error().Text())));
    }
    url = std::move(next->text);
    if (followed >= kMaxRedirects) {
      return named(base::Error(ErrVerify, "verify: 넘겨 주기가 너무 많음"));
    }
    if (!consts::AllowedHost(&next->url)) {
      return named(
          base::Error(ErrVerify, "verify: 허용 안 된 주소로 넘겨 줌 " + next->url.HostPort()));
    }
  }
}

Client NewClient() {
  (void)consts::ReleaseKeys();
  ClientOptions o;
  o.extra_ca_file = std::string(consts::kTestCAFile);
  o.hosts = ParseHostMap(consts::kTestHostMap);
  return Client(std::move(o));
}

}  // namespace pelmora::manifest
