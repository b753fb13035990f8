#include "internal/testkit/devservice/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/task_group.h"
#include "internal/netlib/stream.h"

namespace pelmora::testkit::devservice_detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using Stream = netlib::Stream;

// The app may send messages of up to 20 MiB; leave room for whatever a test sends beyond that.
constexpr size_t kMaxMessage = 64u << 20;
// Pairing bodies are tiny; this only keeps a runaway client from filling memory.
constexpr size_t kMaxRequestBody = 1u << 20;
// How long a connection may take to send a request (or to finish its TLS handshake).
constexpr auto kRequestTime = 60s;
// How long an orderly end of a TLS connection may take before the socket is simply closed.
constexpr auto kTlsShutdownTime = 5s;
// How long Stop waits for the connections to wind down before it stops the loop outright.
constexpr auto kStopGrace = 5s;

// One connection the server can end at once (Stop). Used on the server's thread only.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Abort() = 0;
};

// A WebSocket connection, as the scripted actions see it.
class WsSessionBase : public Session {
 public:
  virtual void Submit(WsOut out, std::function<void(base::Status)> done) = 0;
  virtual void Resume() = 0;
};

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

struct Server::State {
  State(const ServerConfig& c, ServerHooks& h) : config(c), hooks(h) {}

  ServerConfig config;
  ServerHooks& hooks;
  std::optional<ssl::context> tls;

  // Server thread only. Sessions are owned by their pending operations; these only find them.
  std::map<uint64_t, std::weak_ptr<Session>> sessions;
  uint64_t next_session = 0;
  // Open WebSocket connections by number. Holding them keeps a connection that does not read
  // (and so has no operation pending) alive until it ends.
  std::map<size_t, std::shared_ptr<WsSessionBase>> ws;
  bool stopping = false;

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  uint16_t port = 0;

  std::mutex stop_mu;
  bool stopped = false;
  base::TaskGroup tasks;

  void Register(const std::shared_ptr<Session>& s) {
    std::erase_if(sessions, [](const auto& kv) { return kv.second.expired(); });
    sessions.emplace(++next_session, s);
  }
};

namespace {

using State = Server::State;

std::string ErrorText(const beast::error_code& ec) { return ec.message(); }

// --- WebSocket /app ---------------------------------------------------------------------------

class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(State* s, Stream stream) : s_(s), ws_(std::move(stream)), op_timer_(s->ioc) {}

  void Accept(http::request<http::string_body> req) {
    s_->Register(this->shared_from_this());
    target_ = std::string(req.target());
    for (const auto& f : req) {
      headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req_ = std::move(req);
    ws_.set_option(websocket::stream_base::timeout{s_->config.write_timeout,
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessage);
    // One message, one frame: what a test sends is exactly what goes on the wire.
    ws_.auto_fragment(false);
    ws_.async_accept(
        req_, [self = this->shared_from_this()](beast::error_code ec) { self->onAccepted(ec); });
  }

  void Submit(WsOut out, std::function<void(base::Status)> done) override {
    if (ended_) {
      if (done) done(base::Fail(ended()));
      return;
    }
    if (out.kind == WsOut::Kind::kDrop) {
      dropped_ = true;
      shut(net::error::operation_aborted);
      if (done) done({});
      return;
    }
    queue_.push_back(Op{std::move(out), std::move(done)});
    pump();
  }

  void Resume() override {
    if (!paused_) return;
    paused_ = false;
    read();
  }

  void Abort() override {
    aborted_ = true;
    if (id_ == 0) {
      beast::get_lowest_layer(ws_).close();  // still in the handshake, which then fails
    } else {
      shut(net::error::operation_aborted);
    }
  }

 private:
  struct Op {
    WsOut out;
    std::function<void(base::Status)> done;
  };

  std::string ended() const { return "connection " + std::to_string(id_) + " has ended"; }

  // Closes the socket on purpose. A pending read fails and so ends the connection; without one
  // (reading held back) it ends here.
  void shut(beast::error_code why) {
    beast::get_lowest_layer(ws_).close();
    if (!reading_) end(why);
  }

  void onAccepted(beast::error_code ec) {
    if (ec) {
      if (!aborted_) s_->hooks.Log("websocket handshake failed: " + ErrorText(ec));
      beast::get_lowest_layer(ws_).close();
      return;
    }
    id_ = s_->hooks.OnOpen(std::move(target_), std::move(headers_));
    req_ = {};
    if (aborted_ || s_->stopping) {
      end(net::error::operation_aborted);
      return;
    }
    s_->ws[id_] = this->shared_from_this();
    read();
  }

  void read() {
    if (ended_ || reading_) return;
    if (!s_->hooks.Reading()) {
      paused_ = true;
      return;
    }
    reading_ = true;
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      end(ec);
      return;
    }
    std::string data = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    if (buf_.capacity() > (1u << 20)) buf_.shrink_to_fit();
    std::vector<WsOut> replies = s_->hooks.OnMessage(id_, ws_.got_binary(), std::move(data));
    if (ended_) return;
    for (WsOut& r : replies) Submit(std::move(r), nullptr);
    read();
  }

  void pump() {
    if (writing_ || queue_.empty() || ended_) return;
    Op& op = queue_.front();
    if (close_sent_) {
      finish(base::Fail("the service has already sent a close frame"));
      return;
    }
    writing_ = true;
    uint64_t gen = ++op_gen_;
    op_timer_.expires_after(s_->config.write_timeout);
    op_timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->op_gen_ || !self->writing_) return;
      self->timed_out_ = true;
      self->shut(beast::error::timeout);
    });
    auto written = [self = this->shared_from_this()](beast::error_code ec, size_t = 0) {
      self->onWritten(ec);
    };
    switch (op.out.kind) {
      case WsOut::Kind::kText:
      case WsOut::Kind::kBinary:
        ws_.binary(op.out.kind == WsOut::Kind::kBinary);
        ws_.async_write(net::buffer(op.out.data), written);
        break;
      case WsOut::Kind::kClose:
        close_sent_ = true;
        close_code_ = op.out.code;
        ws_.async_close(websocket::close_reason(op.out.code), written);
        break;
      case WsOut::Kind::kDrop:  // handled in Submit
        break;
    }
  }

  void onWritten(beast::error_code ec) {
    writing_ = false;
    op_timer_.cancel();
    // A close completes with an error when the client's answer was read by the pending read;
    // the close frame went out all the same.
    bool close = queue_.front().out.kind == WsOut::Kind::kClose;
    bool answered = ws_.reason().code != websocket::close_code::none;
    if (!ec || (close && (ec == websocket::error::closed || answered))) {
      finish({});
    } else if (timed_out_) {
      finish(base::Fail("write timed out; connection " + std::to_string(id_) + " dropped"));
    } else {
      finish(base::Fail("write failed: " + ErrorText(ec)));
      if (!reading_) end(ec);  // else the pending read fails too and ends the connection
    }
  }

  // Completes the operation at the front of the queue and starts the next.
  void finish(base::Status st) {
    Op op = std::move(queue_.front());
    queue_.pop_front();
    if (op.done) op.done(std::move(st));
    pump();
  }

  void end(beast::error_code ec) {
    if (ended_) return;
    ended_ = true;
    std::optional<uint16_t> client_code;
    if (ws_.reason().code != websocket::close_code::none) client_code = ws_.reason().code;
    std::string how;
    if (close_sent_) {
      how = "closed by the service (code " + std::to_string(close_code_) + ")";
    } else if (ec == websocket::error::closed) {
      how = "closed by the client (code " + std::to_string(ws_.reason().code) + ")";
    } else if (aborted_) {
      how = "service stopped";
    } else if (timed_out_) {
      how = "dropped by the service after a write timed out";
    } else if (dropped_) {
      how = "dropped by the service";
    } else if (ec == websocket::error::message_too_big) {
      how = "message too big";
    } else {
      how = "connection lost: " + ErrorText(ec);
    }
    beast::get_lowest_layer(ws_).close();
    std::deque<Op> left = std::move(queue_);
    queue_.clear();
    if (writing_ && !left.empty()) {
      queue_.push_back(std::move(left.front()));  // still in flight: its handler completes it
      left.pop_front();
    }
    for (Op& op : left) {
      if (op.done) op.done(base::Fail(ended()));
    }
    auto self = this->shared_from_this();  // the map may hold the last reference
    s_->ws.erase(id_);
    s_->hooks.OnEnd(id_, client_code, std::move(how));
  }

  State* s_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  net::steady_timer op_timer_;
  http::request<http::string_body> req_;
  std::string target_;
  std::vector<Header> headers_;
  size_t id_ = 0;
  std::deque<Op> queue_;  // the front one is being written while writing_
  uint64_t op_gen_ = 0;
  uint16_t close_code_ = 0;
  bool writing_ = false, reading_ = false, paused_ = false, ended_ = false;
  bool close_sent_ = false, dropped_ = false, timed_out_ = false, aborted_ = false;
};

// --- HTTP -------------------------------------------------------------------------------------

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(State* s, Stream stream) : s_(s), stream_(std::move(stream)), timer_(s->ioc) {}

  void Run() {
    s_->Register(this->shared_from_this());
    if (stream_.tls()) {
      beast::get_lowest_layer(stream_).expires_after(kRequestTime);
      stream_.asyncHandshake(ssl::stream_base::server,
                             [self = this->shared_from_this()](beast::error_code ec) {
                               if (ec) {
                                 if (!self->aborted_) {
                                   self->s_->hooks.Log("tls handshake failed: " + ErrorText(ec));
                                 }
                                 beast::get_lowest_layer(self->stream_).close();
                                 return;
                               }
                               self->read();
                             });
    } else {
      read();
    }
  }

  void Abort() override {
    aborted_ = true;
    if (handed_off_) return;
    timer_.cancel();
    beast::get_lowest_layer(stream_).close();
  }

 private:
  void read() {
    if (aborted_) return;
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    beast::get_lowest_layer(stream_).expires_after(kRequestTime);
    http::async_read(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (aborted_) return;
    if (ec) {
      if (ec == http::error::body_limit) return refuse(413, "request body too large");
      if (ec == http::error::header_limit) return refuse(431, "request header too large");
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return refuse(400, "bad request: " + ErrorText(ec));
      }
      close();
      return;
    }
    beast::get_lowest_layer(stream_).expires_never();
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    if (websocket::is_upgrade(req)) {
      if (PathOf(req.target()) == "/app") {
        handed_off_ = true;
        std::make_shared<WsSession>(s_, std::move(stream_))->Accept(parser_->release());
        return;
      }
      keep_alive_ = false;
      return answer(HttpAnswer::Text(404, "no WebSocket here\n"));
    }
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.path = std::string(PathOf(r.target));
    for (const auto& f : req) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = std::move(req.body());
    answer(s_->hooks.OnRequest(std::move(r)));
  }

  void refuse(int status, std::string text) {
    keep_alive_ = false;
    answer(HttpAnswer::Text(status, std::move(text) + "\n"));
  }

  void answer(HttpAnswer a) {
    answer_ = std::move(a);
    if (answer_.delay_head > Duration::zero()) {
      wait(answer_.delay_head, [](HttpSession& self) { self.writeHead(); });
    } else {
      writeHead();
    }
  }

  template <class F>
  void wait(Duration d, F next) {
    timer_.expires_after(d);
    timer_.async_wait([self = this->shared_from_this(), next](beast::error_code ec) {
      if (ec || self->aborted_) return;
      next(*self);
    });
  }

  void writeHead() {
    if (answer_.drop) {
      beast::get_lowest_layer(stream_).close();
      return;
    }
    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(answer_.status));
    if (!answer_.content_type.empty()) res.set(http::field::content_type, answer_.content_type);
    for (const auto& [name, value] : answer_.headers) res.insert(name, value);
    if (answer_.content_length) {
      // A length that is not the body's breaks the framing: nothing can follow on this
      // connection, and without one the close is what ends the body.
      keep_alive_ = false;
      if (*answer_.content_length >= 0) {
        res.content_length(static_cast<uint64_t>(*answer_.content_length));
      }
    } else {
      res.content_length(answer_.body.size());
    }
    res.keep_alive(keep_alive_);
    std::ostringstream head;
    head << res.base();
    size_t first =
        answer_.delay_body > Duration::zero() ? answer_.body.size() / 2 : answer_.body.size();
    out_ = head.str();
    out_.append(answer_.body, 0, first);
    rest_ = answer_.body.substr(first);
    answer_.body.clear();
    write(out_, [](HttpSession& self) {
      if (self.rest_.empty()) return self.done();
      self.wait(self.answer_.delay_body, [](HttpSession& self) {
        self.write(self.rest_, [](HttpSession& self) { self.done(); });
      });
    });
  }

  template <class F>
  void write(const std::string& bytes, F next) {
    net::async_write(stream_, net::buffer(bytes),
                     [self = this->shared_from_this(), next](beast::error_code ec, size_t) {
                       if (self->aborted_) return;
                       if (ec) return self->close();
                       next(*self);
                     });
  }

  void done() {
    out_.clear();
    rest_.clear();
    if (keep_alive_) {
      read();
    } else {
      close();
    }
  }

  void close() {
    if (stream_.tls()) {
      beast::get_lowest_layer(stream_).expires_after(kTlsShutdownTime);
      stream_.asyncShutdown([self = this->shared_from_this()](beast::error_code) {
        beast::get_lowest_layer(self->stream_).close();
      });
    } else {
      beast::error_code ec;
      auto& lowest = beast::get_lowest_layer(stream_);
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      lowest.close();
    }
  }

  State* s_;
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpAnswer answer_;
  std::string out_, rest_;
  bool keep_alive_ = false, aborted_ = false, handed_off_ = false;
};

// --- the listener -----------------------------------------------------------------------------

void Accept(State* s) {
  s->acceptor.async_accept([s](beast::error_code ec, tcp::socket sock) {
    if (s->stopping) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      s->hooks.Log("accept failed: " + ErrorText(ec));
      s->accept_retry.expires_after(100ms);
      s->accept_retry.async_wait([s](beast::error_code ec) {
        if (!ec && !s->stopping) Accept(s);
      });
      return;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(s, Stream(std::move(sock), s->tls ? &*s->tls : nullptr))->Run();
    Accept(s);
  });
}

base::Status SetUpTls(State& s) {
  try {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain(net::buffer(s.config.tls_cert_pem));
    s.tls->use_private_key(net::buffer(s.config.tls_key_pem), ssl::context::pem);
  } catch (const std::exception& e) {
    return base::Fail(std::string("tls certificate: ") + e.what());
  }
  return {};
}

}  // namespace

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::Listen(const ServerConfig& config,
                                                     ServerHooks& hooks) {
  auto s = std::make_shared<State>(config, hooks);
  if (!config.tls_cert_pem.empty() || !config.tls_key_pem.empty()) {
    if (auto st = SetUpTls(*s); !st) return base::Fail(st.error());
  }
  beast::error_code ec;
  tcp::endpoint ep(net::ip::address_v4::loopback(), config.port);
  std::string where = "listen 127.0.0.1:" + std::to_string(config.port) + ": ";
  if (s->acceptor.open(ep.protocol(), ec); ec) return base::Fail(where + ErrorText(ec));
  s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // A port of the ephemeral range can be held for a while by any connection on the machine
  // (its local end), or by another listener that asked for port 0.
  const auto give_up = std::chrono::steady_clock::now() + config.port_wait;
  while (s->acceptor.bind(ep, ec), ec == net::error::address_in_use && config.port != 0 &&
                                       std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ec) return base::Fail(where + ErrorText(ec));
  if (s->acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return base::Fail(where + ErrorText(ec));
  }
  s->port = s->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

base::Status Server::Run() {
  Accept(s_.get());
  State* s = s_.get();
  bool started = s_->tasks.Go([s] {
    for (;;) {
      try {
        s->ioc.run();
        return;
      } catch (const std::exception& e) {
        s->hooks.Log(std::string("unexpected error: ") + e.what());
      }
    }
  });
  if (!started) return base::Fail("cannot start the service's thread");
  return {};
}

uint16_t Server::Port() const { return s_->port; }

void Server::Submit(size_t conn, WsOut out, std::function<void(base::Status)> done) {
  net::post(s_->ioc, [s = s_.get(), conn, out = std::move(out), done = std::move(done)]() mutable {
    auto it = s->ws.find(conn);
    std::shared_ptr<WsSessionBase> session = it == s->ws.end() ? nullptr : it->second;
    if (!session) {
      if (done) done(base::Fail("connection " + std::to_string(conn) + " has ended"));
      return;
    }
    session->Submit(std::move(out), std::move(done));
  });
}

void Server::ResumeReading() {
  net::post(s_->ioc, [s = s_.get()] {
    auto open = s->ws;
    for (auto& [id, session] : open) session->Resume();
  });
}

void Server::Stop() {
  {
    std::lock_guard lock(s_->stop_mu);
    if (s_->stopped) return;
    s_->stopped = true;
  }
  // Closing every socket completes every pending operation, after which the loop runs dry.
  net::post(s_->ioc, [s = s_.get()] {
    s->stopping = true;
    beast::error_code ec;
    s->acceptor.close(ec);
    s->accept_retry.cancel();
    for (auto& [id, weak] : s->sessions) {
      if (auto session = weak.lock()) session->Abort();
    }
  });
  if (!s_->tasks.WaitFor(kStopGrace)) {
    s_->ioc.stop();
    s_->tasks.Wait();
  }
}

}  // namespace pelmora::testkit::devservice_detail
