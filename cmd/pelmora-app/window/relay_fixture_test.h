#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/base/timer.h"
#include "internal/link/token.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {

// A running application linked to the development service, with a window stood in for by
// hooks the test controls, and its run watch on a clock the test moves.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = newDepsAt(TestProcess(home_.path(), "en"), "");
    d_->notify = [this](const std::string& text) { record("notify:" + text); };
    testkit::DevServiceOptions o;
    o.token = "tok";
    o.quick_hold = true;  // the service's runs end only when a test says so
    service_ = std::make_unique<testkit::DevService>(o);
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(link::SaveToken(d_->dir(), "tok"));
    a_ = newApp(base::Context::Background(), d_, "tok");
    a_->client->URL = service_->WebSocketURL();
    a_->clock = &clock_;
    a_->watchRuns(clock_, runwatch::afterFunc(clock_));
    {
      std::lock_guard lk(a_->mu);
      a_->windowOpen = [this] { return open_.load(); };
      a_->windowWatching = [this] { return looking_.load(); };
      a_->emitWin = [this](const std::string& e, const std::string& text) {
        record("emit:" + e + ":" + text);
      };
      a_->notifyRun = [this](const std::string& id, const std::string& title,
                             const std::string& body) -> base::Status {
        record("note:" + id + ":" + title + ":" + body);
        if (!notesWork_) return base::Fail("notifications off");
        return {};
      };
      a_->showWindow = [this](const std::string& section) { record("show:" + section); };
    }
    loop_ = std::thread([this] { (void)a_->loop(); });
    ASSERT_TRUE(testkit::Eventually([&] {
      std::lock_guard lk(a_->mu);
      return a_->online;
    }));
    // The link hands over one message at a time: once this one reached the page, `ready` has
    // been handled to its end.
    fromService(R"({"t":"quick_ready"})");
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  void TearDown() override {
    a_->cancel();
    if (loop_.joinable()) loop_.join();
    a_->waitTasks();
    service_->Stop();
  }

  void record(std::string what) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> callsStarting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  bool waitCalls(std::string_view prefix, size_t n) {
    return testkit::Eventually([&] { return callsStarting(prefix).size() >= n; });
  }
  // The messages of a kind the service has received so far.
  std::vector<std::string> sent(std::string_view kind) {
    std::vector<std::string> out;
    for (auto& f : service_->Frames()) {
      if (f.kind == kind) out.push_back(f.data);
    }
    return out;
  }
  // Everything the application wrote before this call has reached the service once this
  // returns: the link keeps the order of the messages, and the marker goes last.
  void barrier() {
    const std::string marker = R"({"t":"space_pin","barrier":)" + std::to_string(++barriers_) + "}";
    ASSERT_TRUE(a_->client->SendSpace(marker));
    ASSERT_EQ(
        service_->WaitForFrames([&](const testkit::WsFrame& f) { return f.data == marker; }).size(),
        1u);
  }
  // Plays a service message through the link and waits until the page was given it.
  void fromService(const std::string& text, std::string_view event = "quick") {
    const std::string given = "emit:" + std::string(event) + ":" + text;
    auto count = [&] {
      auto all = calls();
      return std::count(all.begin(), all.end(), given);
    };
    const auto before = count();
    ASSERT_TRUE(service_->Send(text));
    ASSERT_TRUE(testkit::Eventually([&] { return count() > before; }));
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::string log = testkit::ReadText(d_->dir() + "/update.log").value_or("");
    for (auto& line : testkit::Lines(log)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  testkit::TempDir home_;
  std::shared_ptr<deps> d_;
  std::unique_ptr<testkit::DevService> service_;
  base::FakeClock clock_;
  std::shared_ptr<app> a_;
  std::thread loop_;
  std::atomic<bool> open_{false};
  std::atomic<bool> looking_{false};
  std::atomic<bool> notesWork_{true};
  int barriers_ = 0;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace pelmora::cmd
