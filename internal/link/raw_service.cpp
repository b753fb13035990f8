#include "internal/link/raw_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace pelmora::link {

namespace {

// Answers the stop descriptor or `fd` becoming ready for `events`, or the deadline: 1 ready,
// 0 deadline, -1 stopped.
int waitFor(int fd, short events, int stopFd, base::TimePoint deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (p[0].revents != 0) return -1;
    if (n > 0) return 1;
    if (base::SteadyClock::now() >= deadline) return 0;
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base::base64::EncodeStd(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads the upgrade request and answers it; answers the bytes read past the request.
std::optional<std::string> upgrade(int fd, int stopFd) {
  const base::TimePoint deadline = base::SteadyClock::now() + RawPeer::kLimit;
  std::string req;
  size_t end = std::string::npos;
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    if (waitFor(fd, POLLIN, stopFd, deadline) != 1) return std::nullopt;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    req.append(tmp, static_cast<size_t>(n));
  }
  std::string key;
  std::string_view head(req.data(), end);
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::text::EqualFoldASCII(trim(line.substr(0, colon)), "sec-websocket-key")) {
      key = trim(line.substr(colon + 1));
    }
  }
  if (key.empty()) return std::nullopt;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  if (!sendAll(fd, answer)) return std::nullopt;
  return req.substr(end + 4);
}

}  // namespace

// --- RawPeer ----------------------------------------------------------------------------------

uint16_t RawPeer::Frame::CloseCode() const {
  if (opcode != 8 || payload.size() < 2) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                               static_cast<uint8_t>(payload[1]));
}

RawPeer::RawPeer(int fd, int stopFd, std::string leftover)
    : fd_(fd), stopFd_(stopFd), buf_(std::move(leftover)) {}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RawPeer::need(size_t n, base::TimePoint deadline) {
  while (buf_.size() < n) {
    if (fd_ < 0) return base::Fail("raw peer: closed here");
    int ready = waitFor(fd_, POLLIN, stopFd_, deadline);
    if (ready < 0) return base::Fail("raw peer: service stopped");
    if (ready == 0) return base::Fail("raw peer: nothing within the limit");
    char tmp[64 << 10];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return base::Fail("raw peer: end of stream");
    if (got < 0) return base::Fail(std::string("raw peer: ") + std::strerror(errno));
    buf_.append(tmp, static_cast<size_t>(got));
  }
  return {};
}

base::Result<RawPeer::Frame> RawPeer::ReadFrame(base::Duration limit) {
  const base::TimePoint deadline = base::detail::SaturatingAdd(base::SteadyClock::now(), limit);
  if (auto st = need(2, deadline); !st) return std::unexpected(st.error());
  auto byte = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  f.opcode = byte(0) & 0x0f;
  const bool masked = (byte(1) & 0x80) != 0;
  uint64_t len = byte(1) & 0x7f;
  size_t at = 2;
  if (len >= 126) {
    const size_t width = len == 126 ? 2 : 8;
    if (auto st = need(at + width, deadline); !st) return std::unexpected(st.error());
    len = 0;
    for (size_t i = 0; i < width; ++i) len = len << 8 | byte(at + i);
    at += width;
  }
  uint8_t mask[4] = {0, 0, 0, 0};
  if (masked) {
    if (auto st = need(at + 4, deadline); !st) return std::unexpected(st.error());
    for (size_t i = 0; i < 4; ++i) mask[i] = byte(at + i);
    at += 4;
  }
  if (auto st = need(at + len, deadline); !st) return std::unexpected(st.error());
  f.payload = buf_.substr(at, len);
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(mask[i % 4]);
  buf_.erase(0, at + len);
  return f;
}

base::Status RawPeer::SendFrame(uint8_t opcode, std::string_view payload) {
  if (fd_ < 0) return base::Fail("raw peer: closed here");
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
  }
  out.append(payload);
  if (!sendAll(fd_, out)) return base::Fail(std::string("raw peer: ") + std::strerror(errno));
  return {};
}

base::Status RawPeer::SendClose(uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return SendFrame(8, std::string_view(payload, 2));
}

void RawPeer::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

bool RawPeer::WaitForClientEnd(base::Duration limit) {
  const base::TimePoint deadline = base::detail::SaturatingAdd(base::SteadyClock::now(), limit);
  while (fd_ >= 0) {
    if (waitFor(fd_, POLLIN, stopFd_, deadline) != 1) return false;
    char tmp[64 << 10];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
  return false;
}

// --- RawService -------------------------------------------------------------------------------

RawService::RawService(Script script) : script_(std::move(script)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error(std::string("raw service: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_.Go([this] { serve(); });
}

RawService::~RawService() {
  uint64_t one = 1;
  // Stays readable: every poll of the service's thread wakes from now on.
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.Wait();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string RawService::URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/app"; }

void RawService::serve() {
  for (;;) {
    if (waitFor(listenFd_, POLLIN, stopFd_, base::TimePoint::max()) != 1) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const size_t n = ++accepted_;
    // Each frame leaves at once, so what a script sends before it ends the connection has
    // reached the client, reset or not.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::optional<std::string> leftover = upgrade(fd, stopFd_);
    if (!leftover) {
      ::close(fd);
      continue;
    }
    RawPeer peer(fd, stopFd_, std::move(*leftover));
    script_(peer, n);
  }
}

}  // namespace pelmora::link
