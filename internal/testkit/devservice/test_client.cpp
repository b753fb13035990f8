#include "internal/testkit/devservice/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "internal/base/text.h"

namespace pelmora::testkit {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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
void SetPeerName(TlsStream& s, const std::string& host) {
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
    std::variant<PlainStream, TlsStream> stream = PlainStream(ioc);
    if (url->tls) {
      ctx = TlsContext(call.trusted_cert_pem);
      stream.emplace<TlsStream>(ioc, *ctx);
      SetPeerName(std::get<TlsStream>(stream), url->host);
    }
    auto& tcp_layer = std::visit(
        [](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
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
      std::visit(
          [&](auto& s) {
            http::async_read(s, buf, parser, [&](beast::error_code ec, size_t) { finish(ec); });
          },
          stream);
    };
    auto write = [&] {
      std::visit(
          [&](auto& s) {
            http::async_write(s, req, [&](beast::error_code ec, size_t) {
              if (ec) return finish(ec);
              read();
            });
          },
          stream);
    };
    tcp_layer.async_connect(ep, [&](beast::error_code ec) {
      if (ec) return finish(ec);
      if (auto* tls = std::get_if<TlsStream>(&stream)) {
        tls->async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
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
  std::variant<websocket::stream<PlainStream>, websocket::stream<TlsStream>> ws{
      std::in_place_index<0>, ioc};
  beast::flat_buffer buf;
  bool broken = false;

  beast::tcp_stream& Tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, ws);
  }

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
    if (url->tls) {
      impl->ctx = TlsContext(options.trusted_cert_pem);
      impl->ws.emplace<1>(impl->ioc, *impl->ctx);
      SetPeerName(std::get<1>(impl->ws).next_layer(), url->host);
    }
    std::visit([&](auto& s) { s.read_message_max(options.max_message); }, impl->ws);
    tcp::endpoint ep(net::ip::make_address(url->host), url->port);
    std::string host = url->host + ":" + std::to_string(url->port);
    Impl* in = impl.get();
    beast::error_code ec = in->Run(options.limit, [&](auto done) {
      in->Tcp().async_connect(ep, [&, done](beast::error_code ec) {
        if (ec) return done(ec);
        std::visit(
            [&, done](auto& s) {
              using S = std::decay_t<decltype(s)>;
              auto upgrade = [&s, &host, url = &*url, done](beast::error_code ec) {
                if (ec) return done(ec);
                s.async_handshake(host, url->target, done);
              };
              if constexpr (std::is_same_v<S, websocket::stream<TlsStream>>) {
                s.next_layer().async_handshake(ssl::stream_base::client, upgrade);
              } else {
                upgrade({});
              }
            },
            in->ws);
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
    std::visit(
        [&](auto& s) {
          s.text(true);
          s.async_write(net::buffer(text), [done](beast::error_code ec, size_t) { done(ec); });
        },
        impl_->ws);
  });
  if (ec) return base::Fail("ws write: " + Why(ec));
  return {};
}

base::Status TestWsClient::SendBinary(std::string_view data, Duration limit) {
  auto ec = impl_->Run(limit, [&](auto done) {
    std::visit(
        [&](auto& s) {
          s.binary(true);
          s.async_write(net::buffer(data), [done](beast::error_code ec, size_t) { done(ec); });
        },
        impl_->ws);
  });
  if (ec) return base::Fail("ws write: " + Why(ec));
  return {};
}

base::Result<TestWsClient::Message> TestWsClient::Read(Duration limit) {
  if (impl_->broken) return base::Fail("ws read: the connection is broken");
  auto ec = impl_->Run(limit, [&](auto done) {
    std::visit(
        [&](auto& s) {
          s.async_read(impl_->buf, [done](beast::error_code ec, size_t) { done(ec); });
        },
        impl_->ws);
  });
  if (ec) {
    if (ec == websocket::error::closed) {
      close_code_ = std::visit([](auto& s) { return s.reason().code; }, impl_->ws);
    }
    impl_->broken = true;
    read_error_ = Why(ec);
    return base::Fail("ws read: " + read_error_);
  }
  Message m;
  m.binary = std::visit([](auto& s) { return s.got_binary(); }, impl_->ws);
  m.data = beast::buffers_to_string(impl_->buf.data());
  impl_->buf.consume(impl_->buf.size());
  return m;
}

base::Status TestWsClient::Close(uint16_t code, Duration limit) {
  auto ec = impl_->Run(limit, [&](auto done) {
    std::visit([&](auto& s) { s.async_close(websocket::close_reason(code), done); }, impl_->ws);
  });
  if (ec) return base::Fail("ws close: " + Why(ec));
  return {};
}

}  // namespace pelmora::testkit
