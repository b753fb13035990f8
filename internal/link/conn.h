#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pelmora::link {

// One whole message as read.
struct Message {
  std::string data;
  bool binary = false;
};

struct DialOptions {
  base::Duration timeout = std::chrono::seconds(20);  // resolve, TCP, TLS and upgrade together
  size_t messageLimit = 64 << 20;                     // a longer message fails the read
};

// One WebSocket client connection (ws:// or wss://), on a network thread of its own.
//
// wss:// verifies the service's certificate chain against the system's trust store (OpenSSL's
// default paths) and the certificate's name or address against the host, and sends the host
// name by SNI. There is no way to switch that off.
//
// THREAD SAFETY: Write and Close may be called from any number of tasks at once; Read from one
// task at a time. Messages are written whole, one after another in the order they were handed
// over; each waits for its turn and for its own write within its own time-out. A write that
// does not finish in time, or whose context ends, closes the connection (a message half written
// leaves nothing sound to go on with), so a pending Read fails too. The connection is closed at
// once, without the closing handshake, by Close and by the destructor.
class Conn {
 public:
  // Connects and upgrades within options.timeout; ctx ending stops it at once.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url,
                                                  const DialOptions& options = {});

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes `text` as one text message. `text` must stay valid until the call returns.
  base::Status Write(std::string_view text, const base::Context& ctx, base::Duration timeout);

  // Reads the next whole message, text or binary; fails when none is complete within
  // `timeout` (and then closes the connection), when the peer closes it, or when it is
  // closed here.
  base::Result<Message> Read(base::Duration timeout);

  // The close code the peer sent, once a Read failed on its close frame; 0 otherwise.
  uint16_t CloseCode() const;

  // Closes at once; pending and later operations fail. Idempotent.
  void Close();
  // A function that does what Close does and may be called from anywhere, even after the
  // connection is gone (then it does nothing); it does not keep the connection alive.
  std::function<void()> Closer() const;

  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmora::link
