#include "internal/link/conn.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/base/task_group.h"
#include "internal/link/dial.h"
#include "internal/netlib/stream.h"

namespace pelmora::link {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Bounds the closing handshake the stream does by itself when the peer closes or a message is
// too large; our own closes skip it.
constexpr auto kCloseHandshakeLimit = std::chrono::seconds(5);

// The answer a waiting caller gets from the network thread.
template <class T>
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<T> value;

  void Set(T v) {
    {
      std::lock_guard lk(mu);
      value.emplace(std::move(v));
      done = true;
    }
    cv.notify_all();
  }
  T Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return std::move(*value);
  }
};

}  // namespace

// The connection's state apart from the stream. Fields marked (io) are touched only on the
// network thread.
struct Conn::Impl {
  struct WriteOp {
    WriteOp(net::io_context& ioc, std::string_view d) : data(d), timer(ioc) {}
    std::string_view data;
    net::steady_timer timer;               // (io) the write's own deadline
    bool started = false;                  // (io)
    bool finished = false;                 // (io)
    std::optional<base::Error> abandoned;  // (io) why it was given up while being written
    Completion<base::Status> result;
  };
  struct ReadOp {
    Message msg;
    bool answered = false;  // (io) the caller has its result
    Completion<base::Result<Message>> result;
  };

  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::atomic<bool> closed{false};
  std::atomic<uint16_t> closeCode{0};
  base::TaskGroup thread;  // runs ioc until shutdown()

  virtual ~Impl() = default;

  void start() {
    thread.Go([this] { ioc.run(); });
  }
  // Closes at once and joins the network thread. Every operation still pending completes
  // (with an error) before the thread ends, since nothing keeps a closed stream busy.
  void shutdown() {
    net::post(ioc, [this] { closeNow(base::Error("websocket: connection closed")); });
    work.reset();
    thread.Wait();
  }

  // The error of an operation on a closed connection: why it was closed.
  base::Error closedError() {
    std::lock_guard lk(reasonMu);
    return reason ? *reason : base::Error("websocket: connection closed");
  }

  virtual void connect(Endpoint a, base::TimePoint deadline,
                       std::shared_ptr<Completion<base::Status>> done) = 0;
  virtual void enqueue(std::shared_ptr<WriteOp> op, base::TimePoint deadline) = 0;
  virtual void abandon(const std::shared_ptr<WriteOp>& op, base::Error why) = 0;
  virtual void read(std::shared_ptr<ReadOp> op, base::Duration timeout) = 0;
  // Answers a pending read with `why` and leaves the stream alone.
  virtual void giveUpRead(const std::shared_ptr<ReadOp>& op, base::Error why) = 0;
  virtual void closeNow(base::Error why) = 0;

  std::function<void()> readStartedForTesting;  // (io)

 protected:
  // Keeps the first reason; answers false when the connection was closed already.
  bool markClosed(base::Error why) {
    std::lock_guard lk(reasonMu);
    if (reason) return false;
    reason = std::move(why);
    // Only now, so a sender that sees the flag also finds the reason.
    closed.store(true);
    return true;
  }

 private:
  std::mutex reasonMu;
  std::optional<base::Error> reason;
};

namespace {

class Socket final : public Conn::Impl {
 public:
  Socket(bool tls, size_t messageLimit)
      : sslctx_(makeContext(tls)), ws_(netlib::Stream(ioc, tls ? &sslctx_ : nullptr)) {
    ws_.read_message_max(messageLimit);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 << 10);
  }

  ~Socket() override = default;

  void connect(Endpoint a, base::TimePoint deadline,
               std::shared_ptr<Completion<base::Status>> done) override {
    addr_ = std::move(a);
    dialDone_ = std::move(done);
    connectTimer_.expires_at(deadline);
    connectTimer_.async_wait([this, dial = dialDone_](beast::error_code ec) {
      // An expiry seen in the same turn as the last step of the dial is queued behind it, out
      // of reach of the cancel: a dial that has finished stands.
      if (!ec && dialDone_ == dial) closeNow(base::Error("websocket: connect timed out"));
    });
    resolver_.async_resolve(addr_.host, addr_.port,
                            [this](beast::error_code ec, tcp::resolver::results_type r) {
                              if (ec) return dialFailed("resolve", ec);
                              beast::get_lowest_layer(ws_).async_connect(
                                  r, [this](beast::error_code ec, const tcp::endpoint&) {
                                    if (ec) return dialFailed("connect", ec);
                                    if (ws_.next_layer().tls()) {
                                      if (auto st = prepareTLS(); !st) return finishDial(st);
                                      ws_.next_layer().asyncHandshake(
                                          ssl::stream_base::client, [this](beast::error_code ec) {
                                            if (ec) return dialFailed("tls", ec);
                                            upgrade();
                                          });
                                    } else {
                                      upgrade();
                                    }
                                  });
                            });
  }

  void enqueue(std::shared_ptr<WriteOp> op, base::TimePoint deadline) override {
    if (closed) return complete(*op, base::Fail(closedError()));
    op->timer.expires_at(deadline);
    op->timer.async_wait([this, op](beast::error_code ec) {
      if (!ec) abandon(op, base::Error("websocket: write timed out"));
    });
    queue_.push_back(std::move(op));
    pump();
  }

  void abandon(const std::shared_ptr<WriteOp>& op, base::Error why) override {
    if (op->finished) return;
    if (!op->started) {
      std::erase(queue_, op);
      complete(*op, base::Fail(why));
    } else {
      op->abandoned = why;
    }
    // The connection is no use to anyone while a message waits this long; and a message cut
    // off half way leaves the stream unusable.
    closeNow(std::move(why));
  }

  void read(std::shared_ptr<ReadOp> op, base::Duration timeout) override {
    if (closed) return answer(*op, base::Fail(closedError()));
    if (readGivenUp_) {
      return answer(*op, base::Fail("websocket: read: an earlier read was given up midway"));
    }
    readBuf_.emplace(op->msg.data);
    readTimer_.expires_after(timeout);
    readTimer_.async_wait([this, op, timeout](beast::error_code ec) {
      // The read may have completed in the same turn as the expiry, with this handler already
      // queued behind it where the cancel cannot reach it: then the connection is healthy.
      if (ec || op->answered) return;
      // Like the end of the caller's context: the read fails and the owner closes.
      giveUpRead(op, base::Error("websocket: no message within " + DurationText(timeout)));
    });
    ws_.async_read(*readBuf_, [this, op](beast::error_code ec, size_t) {
      readBuf_.reset();
      // Given up by its caller: nobody waits for what it brought.
      if (op->answered) return;
      readTimer_.cancel();
      if (!ec) {
        op->msg.binary = !ws_.got_text();
        return answer(*op, std::move(op->msg));
      }
      base::Error err = readError(ec);
      closeNow(err);
      answer(*op, base::Fail(std::move(err)));
    });
    if (readStartedForTesting) readStartedForTesting();
  }

  void giveUpRead(const std::shared_ptr<ReadOp>& op, base::Error why) override {
    if (op->answered) return;
    // Whatever the stream still reads for it is lost, and the next message with it.
    readGivenUp_ = true;
    readTimer_.cancel();
    answer(*op, base::Fail(std::move(why)));
  }

  void closeNow(base::Error why) override {
    if (!markClosed(std::move(why))) return;
    connectTimer_.cancel();
    readTimer_.cancel();
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
    auto waiting = std::move(queue_);
    queue_.clear();
    for (auto& op : waiting) complete(*op, base::Fail(closedError()));
    if (dialDone_) finishDial(base::Fail(closedError()));
  }

 private:
  static ssl::context makeContext(bool tls) {
    ssl::context ctx(ssl::context::tls_client);
    if (tls) {
      if (auto st = ConfigureTLS(ctx.native_handle()); !st) {
        throw std::runtime_error(st.error().Text());
      }
    }
    return ctx;
  }

  base::Status prepareTLS() {
    if (auto st = ExpectPeer(ws_.next_layer().native_handle(), addr_); !st) {
      return base::Fail(base::Error::Wrap(st.error(), "websocket"));
    }
    return {};
  }

  void upgrade() {
    ws_.async_handshake(res_, addr_.hostHeader, addr_.target, [this](beast::error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        return finishDial(base::Fail(fmt::format(
            "websocket: the service refused the upgrade (HTTP {})", res_.result_int())));
      }
      if (ec) return dialFailed("upgrade", ec);
      // From here on only our own timers bound reads and writes; the stream's own limit applies
      // to the closing handshake it does by itself.
      websocket::stream_base::timeout t{};
      t.handshake_timeout = kCloseHandshakeLimit;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_.set_option(t);
      finishDial({});
    });
  }

  void dialFailed(std::string_view step, beast::error_code ec) {
    if (closed) return finishDial(base::Fail(closedError()));
    finishDial(base::Fail(fmt::format("websocket: {}: {}", step, ec.message())));
  }

  void finishDial(base::Status st) {
    connectTimer_.cancel();
    if (auto done = std::exchange(dialDone_, nullptr)) done->Set(std::move(st));
  }

  void pump() {
    if (writing_ || queue_.empty() || closed) return;
    std::shared_ptr<WriteOp> op = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    op->started = true;
    ws_.text(true);
    ws_.async_write(net::buffer(op->data.data(), op->data.size()), [this, op](beast::error_code ec,
                                                                              size_t) {
      writing_ = false;
      if (!ec) {
        complete(*op, {});
      } else {
        base::Error err = op->abandoned ? *op->abandoned
                          : closed      ? closedError()
                                   : base::Error(fmt::format("websocket: write: {}", ec.message()));
        // A frame may have been cut off: nothing more can be written after it.
        closeNow(err);
        complete(*op, base::Fail(std::move(err)));
      }
      pump();
    });
  }

  void complete(WriteOp& op, base::Status st) {
    op.finished = true;
    op.timer.cancel();
    op.result.Set(std::move(st));
  }

  static void answer(ReadOp& op, base::Result<Message> r) {
    op.answered = true;
    op.result.Set(std::move(r));
  }

  base::Error readError(beast::error_code ec) {
    // The stream keeps the peer's close frame as soon as it has read it. Its answer to it
    // (and the wait for the end of the TCP connection) can still fail, when the peer, or a
    // proxy in between, drops the connection right after the close frame: the close code
    // stands all the same.
    const websocket::close_reason& r = ws_.reason();
    if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
      closeCode.store(r.code);
      if (r.reason.empty()) {
        return base::Error(fmt::format("websocket: closed by the service (status {})", r.code));
      }
      return base::Error(fmt::format("websocket: closed by the service (status {}: {})", r.code,
                                     std::string_view(r.reason.data(), r.reason.size())));
    }
    if (closed) return closedError();
    if (ec == websocket::error::message_too_big) {
      return base::Error("websocket: message larger than the limit");
    }
    return base::Error(fmt::format("websocket: read: {}", ec.message()));
  }

  ssl::context sslctx_;  // before the stream, which refers to it
  websocket::stream<netlib::Stream> ws_;
  tcp::resolver resolver_{ioc};
  net::steady_timer connectTimer_{ioc};
  net::steady_timer readTimer_{ioc};
  Endpoint addr_;                                       // (io)
  std::shared_ptr<Completion<base::Status>> dialDone_;  // (io) set while dialling
  websocket::response_type res_;                        // (io)
  std::deque<std::shared_ptr<WriteOp>> queue_;          // (io) waiting for their turn
  bool writing_ = false;                                // (io)
  using ReadBuffer = net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;
  std::optional<ReadBuffer> readBuf_;  // (io) the stream keeps a reference while reading
  bool readGivenUp_ = false;           // (io) a read was answered before the stream finished it
};

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() { impl_->shutdown(); }

base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx, std::string_view url,
                                               const DialOptions& options) {
  auto addr = ParseEndpoint(url, "ws", "wss");
  if (!addr) {
    return base::Fail(fmt::format("websocket: bad address \"{}\": {}", url, addr.error().Text()));
  }
  if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(*err, "websocket"));

  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Socket>(addr->tls, options.messageLimit);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("websocket: {}", e.what()));
  }
  auto conn = std::make_shared<Conn>(std::move(impl));
  Impl* in = conn->impl_.get();
  in->start();

  auto done = std::make_shared<Completion<base::Status>>();
  base::TimePoint deadline = base::detail::SaturatingAdd(base::SteadyClock::now(), options.timeout);
  net::post(in->ioc, [in, a = std::move(*addr), deadline, done]() mutable {
    in->connect(std::move(a), deadline, done);
  });
  std::weak_ptr<Impl> weak = conn->impl_;
  base::AfterFuncHandle stop = ctx.AfterFunc([weak, ctx] {
    auto impl = weak.lock();
    if (!impl) return;
    base::Error why =
        base::Error::Wrap(ctx.Err().value_or(base::Error(base::kCanceled)), "websocket");
    net::post(impl->ioc, [in = impl.get(), why] { in->closeNow(why); });
  });
  base::Status st = done->Wait();
  stop.Stop();
  if (!st) return std::unexpected(st.error());
  return conn;
}

base::Status Conn::Write(std::string_view text, const base::Context& ctx, base::Duration timeout) {
  if (impl_->closed) return base::Fail(impl_->closedError());
  auto op = std::make_shared<Impl::WriteOp>(impl_->ioc, text);
  base::TimePoint deadline = base::detail::SaturatingAdd(base::SteadyClock::now(), timeout);
  Impl* in = impl_.get();
  net::post(in->ioc, [in, op, deadline] { in->enqueue(op, deadline); });
  std::weak_ptr<Impl> weak = impl_;
  // Only weak references: an operation must never outlive the network thread's objects.
  std::weak_ptr<Impl::WriteOp> weakOp = op;
  base::AfterFuncHandle stop = ctx.AfterFunc([weak, weakOp, ctx] {
    auto impl = weak.lock();
    if (!impl) return;
    base::Error why =
        base::Error::Wrap(ctx.Err().value_or(base::Error(base::kCanceled)), "websocket: write");
    net::post(impl->ioc, [in = impl.get(), weakOp, why] {
      if (auto op = weakOp.lock()) in->abandon(op, why);
    });
  });
  base::Status st = op->result.Wait();
  stop.Stop();
  return st;
}

base::Result<Message> Conn::Read(const base::Context& ctx, base::Duration timeout) {
  if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(*err, "websocket: read"));
  auto op = std::make_shared<Impl::ReadOp>();
  Impl* in = impl_.get();
  net::post(in->ioc, [in, op, timeout] { in->read(op, timeout); });
  std::weak_ptr<Impl> weak = impl_;
  std::weak_ptr<Impl::ReadOp> weakOp = op;
  // The end of ctx answers the read without touching the socket, so the owner decides when
  // the connection closes.
  base::AfterFuncHandle stop = ctx.AfterFunc([weak, weakOp, ctx] {
    auto impl = weak.lock();
    if (!impl) return;
    base::Error why =
        base::Error::Wrap(ctx.Err().value_or(base::Error(base::kCanceled)), "websocket: read");
    net::post(impl->ioc, [in = impl.get(), weakOp, why] {
      if (auto op = weakOp.lock()) in->giveUpRead(op, why);
    });
  });
  base::Result<Message> r = op->result.Wait();
  stop.Stop();
  return r;
}

uint16_t Conn::CloseCode() const { return impl_->closeCode.load(); }

void Conn::Close() {
  Impl* in = impl_.get();
  net::post(in->ioc, [in] { in->closeNow(base::Error("websocket: connection closed")); });
}

void Conn::OnReadStartedForTesting(std::function<void()> fn) {
  Impl* in = impl_.get();
  // Handed over in order with the Reads posted after it.
  net::post(in->ioc,
            [in, fn = std::move(fn)]() mutable { in->readStartedForTesting = std::move(fn); });
}

}  // namespace pelmora::link
