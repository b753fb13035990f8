#include "internal/link/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/link/frames.h"
#include "internal/testkit/devservice/devservice.h"

namespace pelmora::link {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kConnLimit = 30s;  // every wait of these tests; none is meant to come near it

// A development service that says nothing of itself, and a connection to it that has said
// hello, so every message the connection reads is one the test sent.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::DevServiceOptions o;
    o.token = "tok";
    o.auto_ready = false;
    o.answer_ping = false;
    svc_ = std::make_unique<testkit::DevService>(o);
    ASSERT_TRUE(svc_->Start());
    auto dialed = Conn::Dial(base::Context::Background(), svc_->WebSocketURL());
    ASSERT_TRUE(dialed) << dialed.error().Text();
    conn_ = std::move(*dialed);
    ASSERT_TRUE(conn_->Write(HelloFrame("tok", "1.0.0", "darwin", "", ""),
                             base::Context::Background(), kConnLimit));
    ASSERT_EQ(svc_->WaitForFrames("hello", 1, kConnLimit).size(), 1u);
  }

  std::unique_ptr<testkit::DevService> svc_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(ConnTest, AReadThatSucceedsAsItsTimeOutExpiresLeavesTheConnectionUsable) {
  // The network thread is held up while the first read waits, until the message has arrived
  // and the read's time-out has expired: it then sees both at once, the message first.
  base::Latch readStarted;
  base::Latch release;
  std::atomic<bool> first{true};
  conn_->OnReadStartedForTesting([&] {
    if (!first.exchange(false)) return;
    readStarted.Close();
    release.WaitFor(kConnLimit);
  });
  std::optional<base::Result<Message>> got;
  base::TaskGroup reader;
  reader.Go([&] { got = conn_->Read(base::Context::Background(), 50ms); });
  if (!readStarted.WaitFor(kConnLimit)) {
    release.Close();
    FAIL() << "the read never started";
  }
  base::Status sent = svc_->Send(R"({"t":"one"})");
  std::this_thread::sleep_for(200ms);  // well past the read's time-out
  release.Close();
  reader.Wait();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(got && *got) << (got ? got->error().Text() : "");
  EXPECT_EQ((*got)->data, R"({"t":"one"})");

  // The expiry that came with the message has not closed the connection.
  ASSERT_TRUE(svc_->Send(R"({"t":"two"})"));
  auto second = conn_->Read(base::Context::Background(), kConnLimit);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->data, R"({"t":"two"})");
  EXPECT_TRUE(conn_->Write(R"({"t":"ping"})", base::Context::Background(), kConnLimit));
  EXPECT_EQ(svc_->WaitForFrames("ping", 1, kConnLimit).size(), 1u);
}

TEST_F(ConnTest, AReadGivenUpOnItsContextLeavesTheConnectionToItsOwner) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Latch readStarted;
  conn_->OnReadStartedForTesting([&] { readStarted.Close(); });
  std::optional<base::Result<Message>> got;
  base::TaskGroup reader;
  reader.Go([&, ctx = ctx] { got = conn_->Read(ctx, kConnLimit); });
  ASSERT_TRUE(readStarted.WaitFor(kConnLimit));
  cancel();
  reader.Wait();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE((*got).error().Is(base::kCanceled)) << (*got).error().Text();

  // The connection is still there: writes go out, and the service has not seen it end.
  EXPECT_TRUE(conn_->Write(R"({"t":"after"})", base::Context::Background(), kConnLimit));
  EXPECT_EQ(svc_->WaitForFrames("after", 1, kConnLimit).size(), 1u);
  EXPECT_FALSE(svc_->WaitForEnd(1, 200ms));
  // A message that comes now is lost with the read given up; no later read can be made.
  ASSERT_TRUE(svc_->Send(R"({"t":"lost"})"));
  auto later = conn_->Read(base::Context::Background(), kConnLimit);
  ASSERT_FALSE(later);
  EXPECT_THAT(later.error().Text(), HasSubstr("given up"));
  // A context that has already ended fails the read at once.
  auto ended = conn_->Read(ctx, kConnLimit);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::kCanceled));

  // Only Close ends it, at once, without the closing handshake.
  conn_->Close();
  auto end = svc_->WaitForEnd(1, kConnLimit);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->client_close_code.has_value()) << end->end;
}

}  // namespace
}  // namespace pelmora::link
