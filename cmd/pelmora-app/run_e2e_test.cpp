// Runs the built `pelmora-app run` as the login item would, with HOME in a temporary folder,
// against the development service on the test build's API base.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/consts/consts.h"
#include "internal/link/token.h"
#include "internal/proc/proc.h"
#include "internal/state/app_dir.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/devservice/test_values.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServicePort = testkit::kTestServicePort;  // the build's API base
constexpr std::string_view kToken = "tok-e2e";

struct Hello {
  std::string t, token, version, os, name, machine;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("t", &Hello::t), base::json::F("token", &Hello::token),
      base::json::F("version", &Hello::version), base::json::F("os", &Hello::os),
      base::json::F("name", &Hello::name), base::json::F("machine", &Hello::machine));
};

class RunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = state::AppDir("darwin", home_.path(), [](const std::string&) { return ""; });
    standins_ = std::make_unique<testkit::StandIns>(home_.Sub(".standins"), false);
    standins_->Answer("scutil", {.out = "Test  Mac\n"});
    startService();
  }
  void TearDown() override {
    if (service_) service_->Stop();
  }

  void startService() {
    testkit::DevServiceOptions o;
    o.port = kServicePort;
    o.port_wait = testkit::kFixedPortWait;
    o.token = std::string(kToken);
    service_ = std::make_unique<testkit::DevService>(o);
    ASSERT_TRUE(service_->Start());
  }

  void pair() { ASSERT_TRUE(link::SaveToken(dir_, std::string(kToken))); }

  std::unique_ptr<proc::Child> start(std::vector<std::string> args) {
    proc::Spec spec;
    spec.path = PELMORA_APP_PATH;
    spec.args = std::move(args);
    spec.env = std::vector<std::string>{"HOME=" + home_.path(), "PATH=/usr/bin:/bin",
                                        "PELMORA_UPDATER_LANG=en"};
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto child = proc::Child::Start(spec);
    EXPECT_TRUE(child) << base::ErrorText(child);
    return child ? std::move(*child) : nullptr;
  }

  // The exit code, or -1 when it did not end within the limit.
  static int exitCode(proc::Child& c, base::Duration limit = 30s) {
    auto st = c.WaitFor(limit);
    if (!st) return -1;
    return st->exited ? st->code : 128 + st->signal;
  }

  std::string log() { return testkit::ReadText(dir_ + "/update.log").value_or(""); }
  bool logHas(std::string_view line) { return log().find(line) != std::string::npos; }
  bool waitForLog(std::string_view line, base::Duration limit = 30s) {
    auto end = base::SteadyClock::now() + limit;
    while (base::SteadyClock::now() < end) {
      if (logHas(line)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testkit::TempDir home_;
  std::string dir_;
  std::unique_ptr<testkit::StandIns> standins_;
  std::unique_ptr<testkit::DevService> service_;
};

TEST_F(RunE2ETest, IntroducesItselfAndGoesOnline) {
  pair();
  auto app = start({"run"});
  auto hellos = service_->WaitForFrames("hello");
  ASSERT_EQ(hellos.size(), 1u);
  auto hello = base::json::Decode<Hello>(hellos[0].data);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->token, kToken);
  EXPECT_EQ(hello->version, consts::kVersion);
  EXPECT_EQ(hello->os, "darwin");
  EXPECT_EQ(hello->name, "Test Mac");
  EXPECT_EQ(hello->machine.size(), 64u);  // a SHA-256 in hex
  // Members in ascending order of their names.
  EXPECT_TRUE(hellos[0].data.starts_with(R"({"machine":")")) << hellos[0].data;
  EXPECT_TRUE(waitForLog("서버에 연결됨"));
  EXPECT_EQ(state::ReadPid(dir_), app->Pid());

  app->Signal(SIGTERM);
  EXPECT_EQ(exitCode(*app), 0);
}

TEST_F(RunE2ETest, RevocationRemovesTheTokenAndEnds) {
  size_t sessions = 0;
  for (bool byMessage : {true, false}) {
    pair();
    auto app = start({"run"});
    ++sessions;
    ASSERT_EQ(service_->WaitForFrames("hello", sessions).size(), sessions);
    ASSERT_TRUE(waitForLog("서버에 연결됨"));
    ASSERT_TRUE(byMessage ? service_->SendRevoked() : service_->Close(4403));
    EXPECT_EQ(exitCode(*app), 0) << byMessage;
    EXPECT_TRUE(link::TokenGone(dir_));
    EXPECT_TRUE(logHas("연결이 해제됨"));
    EXPECT_EQ(state::ReadPid(dir_), 0);
    ASSERT_EQ(::unlink((dir_ + "/update.log").c_str()), 0);
  }
}

TEST_F(RunE2ETest, TakeoverEndsAndKeepsTheToken) {
  pair();
  auto app = start({"run"});
  ASSERT_EQ(service_->WaitForFrames("hello").size(), 1u);
  ASSERT_TRUE(service_->Close(4409));
  EXPECT_EQ(exitCode(*app), 0);
  EXPECT_EQ(link::LoadToken(dir_), kToken);
  EXPECT_TRUE(logHas("다른 앱이 대신 연결돼 끝냄"));
}

TEST_F(RunE2ETest, SignalsEndTheRunCleanly) {
  size_t sessions = 0;
  for (int sig : {SIGTERM, SIGINT}) {
    pair();
    auto app = start({"run"});
    ++sessions;
    ASSERT_EQ(service_->WaitForFrames("hello", sessions).size(), sessions);
    app->Signal(sig);
    EXPECT_EQ(exitCode(*app), 0) << sig;
    EXPECT_EQ(state::ReadPid(dir_), 0);
    EXPECT_FALSE(state::AppLockHeld(dir_));
  }
}

TEST_F(RunE2ETest, OneRunningCopyPerPerson) {
  pair();
  auto first = start({"run"});
  ASSERT_EQ(service_->WaitForFrames("hello").size(), 1u);

  auto second = start({"run"});
  EXPECT_EQ(exitCode(*second, 10s), 0);
  EXPECT_EQ(state::ReadPid(dir_), first->Pid());

  // After an update the new copy waits for the lock and takes it when the old one ends.
  auto updated = start({"run", "--after-update"});
  EXPECT_FALSE(updated->WaitFor(1s));
  first->Signal(SIGTERM);
  EXPECT_EQ(exitCode(*first), 0);
  EXPECT_EQ(service_->WaitForFrames("hello", 2).size(), 2u);
  EXPECT_EQ(state::ReadPid(dir_), updated->Pid());
  updated->Signal(SIGTERM);
  EXPECT_EQ(exitCode(*updated), 0);
}

TEST_F(RunE2ETest, ReconnectsWhenTheServiceComesBack) {
  pair();
  auto app = start({"run"});
  ASSERT_EQ(service_->WaitForFrames("hello").size(), 1u);
  service_->Stop();
  startService();
  auto hellos = service_->WaitForFrames("hello", 1, 30s);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(waitForLog("연결 끊김: "));
  app->Signal(SIGTERM);
  EXPECT_EQ(exitCode(*app), 0);
}

TEST_F(RunE2ETest, NothingToRunWithoutAToken) {
  auto app = start({"run"});
  EXPECT_EQ(exitCode(*app, 10s), 0);
  EXPECT_FALSE(testkit::PathExists(dir_));
  EXPECT_EQ(service_->Connections(), 0u);
}

}  // namespace
}  // namespace pelmora::cmd
