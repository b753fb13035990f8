#pragma once

// Test helper: the pelmora-devservice program started by a test, its output read as it comes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/proc/proc.h"

namespace pelmora::testkit {

// The program, started with `args`, its standard output read line by line as it comes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    auto child = proc::Child::Start({.path = DEVSERVICE_PROGRAM, .args = std::move(args)});
    EXPECT_TRUE(child) << base::ErrorText(child);
    if (!child) return;
    child_ = std::move(*child);
    tasks_.Go([this] {
      child_->ReadLines({}, 0, [this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }

  ~Program() {
    if (child_) child_->Stop(SIGKILL, std::chrono::seconds(1));
    tasks_.Wait();
  }

  // The first line containing `text` (waiting for it), or "" when output ends without one.
  std::string WaitForLine(std::string_view text) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Every line read so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  proc::Child* child() { return child_.get(); }

 private:
  std::unique_ptr<proc::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  base::TaskGroup tasks_;
};

}  // namespace pelmora::testkit
