#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/testkit/devservice/devservice.h"

// A small blocking HTTP and WebSocket client (Beast) for the development service's own tests,
// so that they need not compile Beast themselves. Loopback addresses only; every call has a
// time limit. Not for product code: the app has its own clients.
namespace pelmora::testkit {

inline constexpr Duration kTestClientWait = std::chrono::seconds(10);

struct TestHttpReply {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string HeaderValue(std::string_view name) const;  // first of that name, or ""
};

struct TestHttpCall {
  std::string method = "GET";
  std::string url;  // http://127.0.0.1:<port>/path or https://...
  std::string body;
  std::vector<Header> headers;
  std::string trusted_cert_pem;  // https: the certificate to trust (else the system's store)
  Duration limit = kTestClientWait;
};

// Sends one request on a new connection and reads the whole answer (redirects not followed).
base::Result<TestHttpReply> HttpDo(const TestHttpCall& call);

// One WebSocket connection. Thread-compatible: one thread uses it.
class TestWsClient {
 public:
  struct Options {
    std::string trusted_cert_pem;  // wss: as above
    size_t max_message = 64u << 20;
    Duration limit = kTestClientWait;  // for the handshake
  };
  // Connects to ws://127.0.0.1:<port>/path or wss://...
  static base::Result<std::unique_ptr<TestWsClient>> Connect(std::string_view url,
                                                             const Options& options);
  static base::Result<std::unique_ptr<TestWsClient>> Connect(std::string_view url) {
    return Connect(url, Options{});
  }
  ~TestWsClient();

  base::Status SendText(std::string_view text, Duration limit = kTestClientWait);
  base::Status SendBinary(std::string_view data, Duration limit = kTestClientWait);

  struct Message {
    bool binary = false;
    std::string data;
  };
  // The next message. Fails on time-out (leaving the connection usable only for Abort) and
  // when the connection ends; CloseCode() then tells the service's close code, if it sent one.
  base::Result<Message> Read(Duration limit = kTestClientWait);
  std::optional<uint16_t> CloseCode() const { return close_code_; }
  // The text of the error that ended reading: "closed", "message too big", "end of stream", ...
  const std::string& ReadError() const { return read_error_; }
  // Sends a close frame and waits for the service's.
  base::Status Close(uint16_t code, Duration limit = kTestClientWait);

  struct Impl;

 private:
  explicit TestWsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<uint16_t> close_code_;
  std::string read_error_;
};

}  // namespace pelmora::testkit
