#include "internal/netlib/stream.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <optional>
#include <span>

namespace pelmora::netlib {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The buffers of the operation in flight in each direction, kept until it completes.
struct Stream::Impl {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> secure;
  std::array<net::mutable_buffer, kBuffers> reading{};
  std::array<net::const_buffer, kBuffers> writing{};

  beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }
};

Stream::Stream(net::io_context& ioc, net::ssl::context* tls) : impl_(std::make_unique<Impl>()) {
  if (tls != nullptr) {
    impl_->secure.emplace(ioc, *tls);
  } else {
    impl_->plain.emplace(ioc);
  }
}

Stream::Stream(net::ip::tcp::socket socket, net::ssl::context* tls)
    : impl_(std::make_unique<Impl>()) {
  if (tls != nullptr) {
    impl_->secure.emplace(beast::tcp_stream(std::move(socket)), *tls);
  } else {
    impl_->plain.emplace(std::move(socket));
  }
}

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() noexcept { return impl_->tcp().get_executor(); }

beast::tcp_stream& Stream::next_layer() noexcept { return impl_->tcp(); }

bool Stream::tls() const noexcept { return impl_->secure.has_value(); }

SSL* Stream::native_handle() noexcept {
  return impl_->secure ? impl_->secure->native_handle() : nullptr;
}

void Stream::asyncHandshake(net::ssl::stream_base::handshake_type type, Done done) {
  if (!impl_->secure) {
    net::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
    return;
  }
  impl_->secure->async_handshake(type, std::move(done));
}

void Stream::asyncShutdown(Done done) {
  if (!impl_->secure) {
    net::post(get_executor(), [done = std::move(done)]() mutable { done({}); });
    return;
  }
  impl_->secure->async_shutdown(std::move(done));
}

void Stream::asyncTeardown(beast::role_type role, Done done) {
  using beast::websocket::async_teardown;
  if (impl_->secure) {
    async_teardown(role, *impl_->secure, std::move(done));
  } else {
    async_teardown(role, *impl_->plain, std::move(done));
  }
}

void Stream::teardownNow(beast::role_type role, beast::error_code& ec) {
  using beast::websocket::teardown;
  if (impl_->secure) {
    teardown(role, *impl_->secure, ec);
  } else {
    teardown(role, *impl_->plain, ec);
  }
}

void Stream::readSome(const net::mutable_buffer* buffers, std::size_t n, IoDone done) {
  std::copy_n(buffers, n, impl_->reading.begin());
  std::span<const net::mutable_buffer> seq(impl_->reading.data(), n);
  if (impl_->secure) {
    impl_->secure->async_read_some(seq, std::move(done));
  } else {
    impl_->plain->async_read_some(seq, std::move(done));
  }
}

void Stream::writeSome(const net::const_buffer* buffers, std::size_t n, IoDone done) {
  std::copy_n(buffers, n, impl_->writing.begin());
  std::span<const net::const_buffer> seq(impl_->writing.data(), n);
  if (impl_->secure) {
    impl_->secure->async_write_some(seq, std::move(done));
  } else {
    impl_->plain->async_write_some(seq, std::move(done));
  }
}

void teardown(beast::role_type role, Stream& stream, beast::error_code& ec) {
  stream.teardownNow(role, ec);
}

}  // namespace pelmora::netlib
