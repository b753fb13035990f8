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
// once, without the closing handshake, by Close and by the destructor. A time-out acts only on
// the operation it bounds while that is still pending: one that already succeeded is never
// undone by its late time-out.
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

  // Reads the next whole message, text or binary; fails when the peer closes the connection or
  // when it is closed here.
  //
  // When none is complete within `timeout`, or ctx ends first, the read fails at once (with the
  // time-out or ctx's error) and the connection is left as it is: the owner can still finish its
  // business (and others can still write) before it calls Close. The stream is then in the
  // middle of a read that nobody waits for, so every later Read fails.
  base::Result<Message> Read(const base::Context& ctx, base::Duration timeout);

  // The code of the close frame the peer sent, once a Read failed after it arrived, whatever
  // error the read ended with (a peer that drops the TCP connection right after its close
  // frame makes the stream's answer to it fail); 0 otherwise.
  uint16_t CloseCode() const;

  // Closes at once; pending and later operations fail. Idempotent.
  void Close();

  // Calls fn on the network thread each time a Read has been handed to the stream, before the
  // thread waits for events again. A test that blocks in fn makes the thread see several
  // events in one turn (a message and the expiry of the read's time-out, say). Takes effect
  // for the Reads that start after this call returns.
  void OnReadStartedForTesting(std::function<void()> fn);

  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmora::link
