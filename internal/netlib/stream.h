#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

// A TCP connection with or without TLS, chosen when it is made, for Beast's HTTP and WebSocket.
//
// Beast's protocols are templates over the stream below them; over a plain and a TLS stream
// every operation would be compiled twice, and the TLS layer's own operations once for every
// handler that reaches them. Over this stream the protocols are compiled once, and the TLS
// layer only in stream.cpp: the operations above hand their completions down as one
// type-erased function.
namespace pelmora::netlib {

namespace net = boost::asio;
namespace beast = boost::beast;

// THREAD SAFETY: as for the streams it holds: one read and one write at a time, each started
// on the executor's thread. Completion handlers run on the stream's executor, whatever
// executor they are associated with (every user runs one io_context on one thread).
class Stream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  // The TCP stream, with its time limits: beast::get_lowest_layer finds it, TLS or not.
  using next_layer_type = beast::tcp_stream;
  using Done = std::move_only_function<void(beast::error_code)>;
  using IoDone = std::move_only_function<void(beast::error_code, std::size_t)>;

  // A stream to connect; TLS when `tls` is given, which must outlive the stream.
  explicit Stream(net::io_context& ioc, net::ssl::context* tls = nullptr);
  // An accepted connection.
  explicit Stream(net::ip::tcp::socket socket, net::ssl::context* tls = nullptr);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  executor_type get_executor() noexcept;
  beast::tcp_stream& next_layer() noexcept;
  bool tls() const noexcept;
  // The TLS connection (nullptr without TLS), for the peer's name and certificate checks.
  SSL* native_handle() noexcept;

  // The TLS handshake; at once without TLS.
  void asyncHandshake(net::ssl::stream_base::handshake_type type, Done done);
  // The end of the TLS session (close_notify); at once without TLS.
  void asyncShutdown(Done done);
  // The end of a WebSocket connection's transport (websocket::stream calls it).
  void asyncTeardown(beast::role_type role, Done done);
  void teardownNow(beast::role_type role, beast::error_code& ec);

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return net::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) {
          auto [first, n] = gather<net::mutable_buffer>(b);
          readSome(first.data(), n, IoDone(std::move(h)));
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          auto [first, n] = gather<net::const_buffer>(b);
          writeSome(first.data(), n, IoDone(std::move(h)));
        },
        handler, buffers);
  }

 private:
  // At most this many buffers of a sequence go down in one operation; a read or a write may
  // always move less than it was given.
  static constexpr std::size_t kBuffers = 16;

  template <class Buffer, class Sequence>
  static std::pair<std::array<Buffer, kBuffers>, std::size_t> gather(const Sequence& seq) {
    std::array<Buffer, kBuffers> out{};
    std::size_t n = 0;
    for (auto it = net::buffer_sequence_begin(seq);
         it != net::buffer_sequence_end(seq) && n < kBuffers; ++it) {
      Buffer b(*it);
      if (b.size() > 0) out[n++] = b;
    }
    return {out, n};
  }

  void readSome(const net::mutable_buffer* buffers, std::size_t n, IoDone done);
  void writeSome(const net::const_buffer* buffers, std::size_t n, IoDone done);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// WebSocket's ends of the transport, found through the stream's namespace.
void teardown(beast::role_type role, Stream& stream, beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(beast::role_type role, Stream& stream, TeardownHandler&& handler) {
  stream.asyncTeardown(role, Stream::Done(std::forward<TeardownHandler>(handler)));
}

}  // namespace pelmora::netlib
