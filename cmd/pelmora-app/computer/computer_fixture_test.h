#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/base/timer.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {

// Computer control's wiring in-process: an app on a temporary home with computer control
// available through the stand-in automation engine, a hand-moved clock, a link that is not
// connected, and the notices the system shows recorded as "system: <text>". Every app made here
// is ended, and its computer control closed, when the test ends.
class ComputerAppTest : public ::testing::Test {
 protected:
  using Strings = std::vector<std::string>;

  void SetUp() override {
    d_ = newDepsAt(TestProcess(home_.path(), "en"), "");
    d_->desktopAvail = true;
    std::string program = testkit::DesktopEngineProgram();
    d_->desktopLocate = [program] { return base::Result<std::string>(program); };
    d_->notify = [this](const std::string& text) { record("system: " + text); };
    dir_ = d_->dir();
  }
  void TearDown() override {
    for (auto& a : apps_) {
      a->cancel();
      a->waitTasks();
      a->computer->Close();
    }
  }

  std::shared_ptr<app> make() {
    auto a = newApp(base::Context::Background(), d_, "tok");
    a->clock = &clock_;
    apps_.push_back(a);
    return a;
  }
  // Records a notice as shown.
  void record(std::string what) {
    std::lock_guard lk(mu_);
    notices_.push_back(std::move(what));
  }
  // The notices shown so far, in order.
  Strings notices() {
    std::lock_guard lk(mu_);
    return notices_;
  }

  testkit::TempDir home_;
  testkit::DesktopStandIns engine_{home_.Sub("standins")};
  base::FakeClock clock_;
  std::shared_ptr<deps> d_;
  std::string dir_;
  std::vector<std::shared_ptr<app>> apps_;
  std::mutex mu_;
  Strings notices_;
};

}  // namespace pelmora::cmd
