#include "internal/link/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/link/dial.h"
#include "internal/netlib/stream.h"

namespace pelmora::link {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(20);
// How much of the body one read takes at most.
constexpr size_t kReadChunk = 64 << 10;

// One request on a connection of its own. The io_context runs on the calling task until the
// exchange is over; the only thing that reaches in from elsewhere is stop(), posted by the
// caller's context ending.
class Exchange {
 public:
  virtual ~Exchange() = default;
  net::io_context ioc{1};  // first: destroyed last

  // Runs the whole exchange on the calling thread.
  base::Result<HTTPAnswer> Run(base::TimePoint deadline) {
    try {
      start(deadline);
      ioc.run();
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
    if (!result_) return base::Fail("no answer");
    return std::move(*result_);
  }

  // Ends the exchange at once with this error (unless it is over already).
  virtual void stop(base::Error why) = 0;

 protected:
  virtual void start(base::TimePoint deadline) = 0;
  std::optional<base::Result<HTTPAnswer>> result_;
};

class Connection final : public Exchange {
 public:
  Connection(Endpoint to, http::request<http::string_body> req, size_t maxBody,
             std::string timeoutText)
      : sslctx_(makeContext(to.tls)),
        stream_(ioc, sslctx_ ? &*sslctx_ : nullptr),
        to_(std::move(to)),
        req_(std::move(req)),
        maxBody_(maxBody),
        timeoutText_(std::move(timeoutText)) {}

  void stop(base::Error why) override {
    if (result_ || reason_) return;
    reason_ = std::move(why);
    resolver_.cancel();
    beast::get_lowest_layer(stream_).close();
  }

 private:
  static std::optional<ssl::context> makeContext(bool tls) {
    if (!tls) return std::nullopt;
    std::optional<ssl::context> ctx(std::in_place, ssl::context::tls_client);
    if (auto st = ConfigureTLS(ctx->native_handle()); !st) {
      throw std::runtime_error(st.error().Text());
    }
    return ctx;
  }

  void start(base::TimePoint deadline) override {
    timer_.expires_at(deadline);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) stop(base::Error(timeoutText_));
    });
    // An address needs no lookup; a name goes to the system's resolver.
    auto flags = to_.hostIsIP ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                              : tcp::resolver::numeric_service;
    resolver_.async_resolve(to_.host, to_.port, flags,
                            [this](beast::error_code ec, tcp::resolver::results_type r) {
                              if (ec) return fail("lookup", ec);
                              beast::get_lowest_layer(stream_).async_connect(
                                  r, [this](beast::error_code ec, const tcp::endpoint&) {
                                    if (ec) return fail("connect", ec);
                                    handshake();
                                  });
                            });
  }

  void handshake() {
    if (stream_.tls()) {
      if (auto st = ExpectPeer(stream_.native_handle(), to_); !st) return finish(st.error());
      stream_.asyncHandshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return fail("tls", ec);
        send();
      });
    } else {
      send();
    }
  }

  void send() {
    http::async_write(stream_, req_, [this](beast::error_code ec, size_t) {
      if (ec) return fail("write", ec);
      readHead();
    });
  }

  void readHead() {
    parser_.emplace();
    // The body is cut by our own count below, never refused for its length. (Not boost::none:
    // this Beast compares a declared length against an absent limit as exceeding it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(stream_, buf_, *parser_, [this](beast::error_code ec, size_t) {
      if (ec) return fail("read", ec);
      int status = static_cast<int>(parser_->get().result_int());
      // Interim answers (100 Continue, 103 Early Hints) come before the real one.
      if (status >= 100 && status < 200 && status != 101) return readHead();
      answer_.status = status;
      readBody();
    });
  }

  void readBody() {
    size_t had = answer_.body.size();
    if (parser_->is_done() || had >= maxBody_) return finish(std::nullopt);
    size_t want = std::min(kReadChunk, maxBody_ - had);
    answer_.body.resize(had + want);
    auto& space = parser_->get().body();
    space.data = answer_.body.data() + had;
    space.size = want;
    http::async_read(stream_, buf_, *parser_, [this, had, want](beast::error_code ec, size_t) {
      answer_.body.resize(had + want - parser_->get().body().size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail("read", ec);
      readBody();
    });
  }

  void fail(std::string_view step, beast::error_code ec) {
    if (reason_) return finish(*reason_);
    finish(base::Error(fmt::format("{}: {}", step, ec.message())));
  }

  // Records the outcome and closes the connection; the io_context then runs out of work.
  void finish(std::optional<base::Error> err) {
    if (result_) return;
    if (err) {
      result_.emplace(base::Fail(std::move(*err)));
    } else {
      result_.emplace(std::move(answer_));
    }
    timer_.cancel();
    beast::get_lowest_layer(stream_).close();
  }

  std::optional<ssl::context> sslctx_;  // before the stream, which refers to it
  netlib::Stream stream_;
  tcp::resolver resolver_{ioc};
  net::steady_timer timer_{ioc};
  Endpoint to_;
  http::request<http::string_body> req_;
  size_t maxBody_;
  std::string timeoutText_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  HTTPAnswer answer_;
  std::optional<base::Error> reason_;  // why it was stopped
};

}  // namespace

HTTPClient::HTTPClient(base::Duration timeout)
    : timeout_(timeout == base::Duration::zero() ? kDefaultTimeout : timeout) {}

base::Result<HTTPAnswer> HTTPClient::Post(const base::Context& ctx, std::string_view url,
                                          std::string_view contentType, std::string_view body,
                                          size_t maxBody) const {
  const std::string what = fmt::format("Post \"{}\"", url);
  auto to = ParseEndpoint(url, "http", "https");
  if (!to) return base::Fail(fmt::format("{}: bad address: {}", what, to.error().Text()));
  if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(*err, what));

  http::request<http::string_body> req{http::verb::post, to->target, 11};
  req.set(http::field::host, to->hostHeader);
  req.set(http::field::content_type, contentType);
  req.body() = std::string(body);
  req.prepare_payload();

  // Every error of the exchange is named after the request.
  auto named = [&](base::Error e) { return base::Fail(base::Error::Wrap(e, what)); };
  std::shared_ptr<Exchange> ex;
  try {
    std::string timeoutText = "no complete answer within " + DurationText(timeout_);
    ex = std::make_shared<Connection>(std::move(*to), std::move(req), maxBody,
                                      std::move(timeoutText));
  } catch (const std::exception& e) {
    return named(base::Error(e.what()));
  }

  // The caller's context may end on another thread at any moment: the exchange hears of it on
  // its own thread, and only while it still exists.
  std::weak_ptr<Exchange> weak = ex;
  base::AfterFuncHandle stopOnDone = ctx.AfterFunc([weak, ctx] {
    auto live = weak.lock();
    if (!live) return;
    base::Error why = ctx.Err().value_or(base::Error(base::kCanceled));
    net::post(live->ioc, [ex = live.get(), why] { ex->stop(why); });
  });
  base::Result<HTTPAnswer> out =
      ex->Run(base::detail::SaturatingAdd(base::SteadyClock::now(), timeout_));
  stopOnDone.Stop();
  if (!out) return named(out.error());
  return out;
}

HTTPClient NewHTTP(base::Duration timeout) { return HTTPClient(timeout); }

}  // namespace pelmora::link
