#pragma once

// Test-only: a WebSocket service written by hand on plain sockets, for the misbehaviour a
// WebSocket library will not produce on request (a close frame followed at once by the end of
// the TCP connection or by a reset, ...). Built only into the link's tests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"

namespace pelmora::link {

// One accepted connection whose upgrade has been answered, driven by hand on the service's
// thread. Every call blocks at most `limit` (and returns at once once the service stops).
class RawPeer {
 public:
  static constexpr base::Duration kLimit = std::chrono::seconds(30);

  struct Frame {
    uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool fin = false;
    std::string payload;  // unmasked
    // The status code of a close frame, 0 when it carries none.
    uint16_t CloseCode() const;
  };

  RawPeer(int fd, int stopFd, std::string leftover);
  ~RawPeer();  // closes the socket unless Close did
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // The client's next frame, whole; clients mask theirs.
  base::Result<Frame> ReadFrame(base::Duration limit = kLimit);
  // One unmasked frame, as services send.
  base::Status SendFrame(uint8_t opcode, std::string_view payload);
  base::Status SendText(std::string_view text) { return SendFrame(1, text); }
  // A close frame carrying `code` and no reason.
  base::Status SendClose(uint16_t code);

  // Ends the TCP connection now: with a FIN, or with a reset (SO_LINGER 0) when `reset`.
  void Close(bool reset = false);
  // Reads and drops whatever the client sends until it ends the TCP connection (end of
  // stream or a reset); false when the limit passes or the service stops first.
  bool WaitForClientEnd(base::Duration limit = kLimit);

 private:
  // Fills buf_ to at least n bytes.
  base::Status need(size_t n, base::TimePoint deadline);

  int fd_;
  int stopFd_;
  std::string buf_;  // read and not yet taken
};

// Listens on 127.0.0.1 and, on a thread of its own, answers the upgrade of each connection and
// hands it to `script` with its number (from 1). The script owns the connection until it
// returns; the service then closes it, if the script did not, and accepts the next.
class RawService {
 public:
  using Script = std::function<void(RawPeer& peer, size_t n)>;

  explicit RawService(Script script);
  // Stops: every wait of a running script returns, and the thread is joined.
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  std::string URL() const;  // ws://127.0.0.1:<port>/app
  size_t Connections() const { return accepted_.load(); }

 private:
  void serve();

  Script script_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once the service stops
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0};
  base::TaskGroup thread_;
};

}  // namespace pelmora::link
