#include "internal/testkit/devservice/test_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "internal/base/text.h"
#include "internal/netlib/stream.h"

namespace pelmora::testkit {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using Stream = netlib::Stream;

struct Url {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string target;
};

// scheme://<ip>:<port><target>, the only shape the tests use.
base::Result<Url> ParseUrl(std::string_view url, std::string_view plain, std::string_view secure) {
  Url u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return base::Fail("no scheme in " + std::string(url));
  std::string_view scheme = url.substr(0, colon);
  if (scheme != plain && scheme != secure) return base::Fail("bad scheme in " + std::string(url));
  u.tls = scheme == secure;
  std::string_view rest = url.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t port_at = authority.rfind(':');
  if (port_at == std::string_view::npos) return base::Fail("no port in " + std::string(url));
  u.host = std::string(authority.substr(0, port_at));
  std::string_view port = authority.substr(port_at + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return base::Fail("bad port in " + std::string(url));
  }
  return u;
}

// Runs `ioc` until `done` or the limit; on time-out calls `abort` and lets every operation
// finish (with an error) before answering false.
bool RunUntil(net::io_context& ioc, const bool& done, Duration limit,
              const std::function<void()>& abort) {
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    if (ioc.run_one_until(deadline) == 0) break;
  }
  if (done) return true;
  abort();
  ioc.restart();
  ioc.run();
  return false;
}

std::unique_ptr<ssl::context> TlsContext(const std::string& trusted_pem) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  if (trusted_pem.empty()) {
    ctx->set_default_verify_paths();
  } else {
    ctx->add_certificate_authority(net::buffer(trusted_pem));
  }
  return ctx;
}

// Checks the peer's name (an address or a host name) and sends it as SNI when it is a name.
void SetPeerName(Stream& s, const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    SSL_set1_host(s.native_handle(), host.c_str());
  }
}

std::string Why(const beast::error_code& ec) { return ec.message(); }

}  // namespace

std::string TestHttpReply::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::text::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

base::Result<TestHttpReply> HttpDo(const TestHttpCall& call) {
  auto url = ParseUrl(call.url, "http", "https");
  if (!url) return base::Fail(url.error());
  try {
    net::io_context ioc;
    std::unique_ptr<ssl::context> ctx;
    if (url->tls) ctx = TlsContext(call.trusted_cert_pem);
    Stream stream(ioc, ctx.get());
    if (url->tls) SetPeerName(stream, url->host);
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp::endpoint ep(net::ip::make_address(url->host), url->port);

    http::request<http::string_body> req{http::string_to_verb(call.method), url->target, 11};
    req.set(http::field::host, url->host + ":" + std::to_string(url->port));
    for (const auto& [k, v] : call.headers) req.set(k, v);
    req.body() = call.body;
    if (!call.body.empty() || call.method == "POST") req.prepare_payload();

    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    beast::error_code result;
    bool done = false;
    auto finish = [&](beast::error_code ec) {
      result = ec;
      done = true;
    };
    auto read = [&] {
      http::async_read(stream, buf, parser, [&](beast::error_code ec, size_t) { finish(ec); });
    };
    auto write = [&] {
      http::async_write(stream, req, [&](beast::error_code ec, size_t) {
        if (ec) return finish(ec);
        read();
      });
    };
    tcp_layer.async_connect(ep, [&](beast::error_code ec) {
      if (ec) return finish(ec);
      if (stream.tls()) {
        stream.asyncHandshake(ssl::stream_base::client, [&](beast::error_code ec) {
          if (ec) return finish(ec);
          write();
        });
      } else {
        write();
      }
    });
    if (!RunUntil(ioc, done, call.limit, [&] { tcp_layer.close(); })) {
      return base::Fail("http: timed out");
    }
    if (result) return base::Fail("http: " + Why(result));
    TestHttpReply reply;
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    reply.body = std::move(res.body());
    tcp_layer.close();
    return reply;
  } catch (const std::exception& e) {
    return base::Fail(std::string("http: ") + e.what());
  }
}

struct TestWsClient::Impl {
  net::io_context ioc;
  std::unique_ptr<ssl::context> ctx;
  std::optional<websocket::stream<Stream>> ws;
  beast::flat_buffer buf;
  bool broken = false;

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(*ws); }

  // Runs one operation started by `start(handler)` to its end or the limit.
  template <class Start>
  beast::error_code Run(Duration limit, Start start) {
    beast::error_code result;
    bool done = false;
    start([&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    if (!RunUntil(ioc, done, limit, [&] { Tcp().close(); })) {
      broken = true;
      return beast::error::timeout;
    }
    return result;
  }
};

TestWsClient::TestWsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestWsClient::~TestWsClient() {
  if (impl_) impl_->Tcp().close();
}

base::Result<std::unique_ptr<TestWsClient>> TestWsClient::Connect(std::string_view url_text,
                                                                  const Options& options) {
  auto url = ParseUrl(url_text, "ws", "wss");
  if (!url) return base::Fail(url.error());
  try {
    auto impl = std::make_unique<Impl>();
    if (url->tls) impl->ctx = TlsContext(options.trusted_cert_pem);
    impl->ws.emplace(Stream(impl->ioc, impl->ctx.get()));
    if (url->tls) SetPeerName(impl->ws->next_layer(), url->host);
    impl->ws->read_message_max(options.max_message);
    tcp::endpoint ep(net::ip::make_address(url->host), url->port);
    std::string host = url->host + ":" + std::to_string(url->port);
    Impl* in = impl.get();
    beast::error_code ec = in->Run(options.limit, [&](auto done) {
      in->Tcp().async_connect(ep, [&, done](beast::error_code ec) {
        if (ec) return done(ec);
        auto& s = *in->ws;
        // Without TLS the handshake below completes at once.
        s.next_layer().asyncHandshake(ssl::stream_base::client,
                                      [&s, &host, url = &*url, done](beast::error_code ec) {
                                        if (ec) return done(ec);
                                        s.async_handshake(host, url->target, done);
                                      });
      });
    });
    if (ec) return base::Fail("ws connect: " + Why(ec));
    return std::unique_ptr<TestWsClient>(new TestWsClient(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(std::string("ws connect: ") + e.what());
  }
}

base::Status TestWsClient::SendText(std::string_view text, Duration limit) {
  auto ec = impl_->Run(limit, [&](auto done) {
    impl_->ws->text(true);
    impl_->ws->async_write(net::buffer(text), [done](beast::error_code ec, size_t) { done(ec); });
  });
  if (ec) return base::Fail("ws write: " + Why(ec));
  return {};
}

base::Status TestWsClient::SendBinary(std::string_view data, Duration limit) {
  auto ec = impl_->Run(limit, [&](auto done) {
    impl_->ws->binary(true);
    impl_->ws->async_write(net::buffer(data), [done](beast::error_code ec, size_t) { done(ec); });
  });
  if (ec) return base::Fail("ws write: " + Why(ec));
  return {};
}

base::Result<TestWsClient::Message> TestWsClient::Read(Duration limit) {
  if (impl_->broken) return base::Fail("ws read: the connection is broken");
  auto ec = impl_->Run(limit, [&](auto done) {
    impl_->ws->async_read(impl_->buf, [done](beast::error_code ec, size_t) { done(ec); });
  });
  if (ec) {
    if (ec == websocket::error::closed) {
      close_code_ = impl_->ws->reason().code;
    }
    impl_->broken = true;
    read_error_ = Why(ec);
    return base::Fail("ws read: " + read_error_);
  }
  Message m;
  m.binary = impl_->ws->got_binary();
  m.data = beast::buffers_to_string(impl_->buf.data());
  impl_->buf.consume(impl_->buf.size());
  return m;
}

base::Status TestWsClient::Close(uint16_t code, Duration limit) {
  auto ec = impl_->Run(
      limit, [&](auto done) { impl_->ws->async_close(websocket::close_reason(code), done); });
  if (ec) return base::Fail("ws close: " + Why(ec));
  return {};
}

}  // namespace pelmora::testkit
