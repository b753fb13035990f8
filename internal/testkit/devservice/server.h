#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/testkit/devservice/devservice.h"

// The development service's network side (Boost.Beast): one listener on 127.0.0.1 for HTTP
// and the WebSocket at /app, plain or TLS. What to answer is the hooks' business.
namespace pelmora::testkit::devservice_detail {

// What a message or a scripted action makes the service write on one connection.
struct WsOut {
  enum class Kind { kText, kBinary, kClose, kDrop };
  Kind kind = Kind::kText;
  std::string data;   // kText, kBinary
  uint16_t code = 0;  // kClose
};

// The service's behaviour. Every hook runs on the server's thread and must not block.
class ServerHooks {
 public:
  virtual ~ServerHooks() = default;
  // An HTTP request (not a WebSocket upgrade); answers what to send back.
  virtual HttpAnswer OnRequest(HttpRequest req) = 0;
  // A WebSocket connection to /app was accepted; answers its number (from 1).
  virtual size_t OnOpen(std::string target, std::vector<Header> headers) = 0;
  // A message arrived; answers what to write in reply, in order.
  virtual std::vector<WsOut> OnMessage(size_t conn, bool binary, std::string data) = 0;
  // The connection ended (called once per connection).
  virtual void OnEnd(size_t conn, std::optional<uint16_t> client_close_code, std::string how) = 0;
  // False while reading is held back (StopReading).
  virtual bool Reading() = 0;
  virtual void Log(std::string line) = 0;
};

struct ServerConfig {
  uint16_t port = 0;
  std::string tls_cert_pem;  // TLS when set
  std::string tls_key_pem;
  Duration write_timeout{};  // for each queued write, and for a closing handshake
  // How long a fixed port that another socket holds is tried again (every 100 ms); zero: once.
  Duration port_wait{};
};

class Server {
 public:
  // Binds 127.0.0.1:port (connections wait in the backlog until Run). `hooks` must outlive
  // the server.
  static base::Result<std::unique_ptr<Server>> Listen(const ServerConfig& config,
                                                      ServerHooks& hooks);
  // Starts serving on a thread of its own.
  base::Status Run();
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;

  // Queues `out` on connection `conn`; `done` gets the outcome on the server's thread (or is
  // dropped unrun when the server stops first).
  void Submit(size_t conn, WsOut out, std::function<void(base::Status)> done);
  // Starts reading again on the connections that held back (see ServerHooks::Reading).
  void ResumeReading();
  // Ends every connection at once and joins the thread. Idempotent.
  void Stop();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace pelmora::testkit::devservice_detail
