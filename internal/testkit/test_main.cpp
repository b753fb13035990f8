// The main of every test program. ctest runs a program's cases a few at a time in one process,
// so each case keeps a time limit of its own here: --case_timeout=SECONDS (after gtest's own
// flags) ends the process with the running case's name once that case has run for longer. A
// hung case is then reported as itself, not as the group it ran in.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

class caseWatch final : public testing::EmptyTestEventListener {
 public:
  explicit caseWatch(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}

  ~caseWatch() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard lk(mu_);
      name_ = std::string(info.test_suite_name()) + "." + info.name();
      due_ = std::chrono::steady_clock::now() + limit_;
    }
    cv_.notify_all();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lk(mu_);
    due_.reset();
  }

 private:
  void watch() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stop_) return;
      if (!due_) {
        cv_.wait(lk);
        continue;
      }
      if (std::chrono::steady_clock::now() < *due_) {
        cv_.wait_until(lk, *due_);
        continue;
      }
      std::fprintf(stdout, "\n[ TIMEOUT  ] %s: still running after %lld s\n", name_.c_str(),
                   static_cast<long long>(limit_.count()));
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                                         // guarded by mu_
  std::string name_;                                          // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mu_
  std::thread thread_;  // last: starts once the rest is set up
};

// Takes --case_timeout=N out of the arguments gtest left; 0 when absent.
long caseTimeout(int& argc, char** argv) {
  constexpr std::string_view flag = "--case_timeout=";
  long seconds = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(flag)) {
      seconds = std::strtol(argv[i] + flag.size(), nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const long limit = caseTimeout(argc, argv);
  auto& listeners = testing::UnitTest::GetInstance()->listeners();
  caseWatch* watch = nullptr;
  if (limit > 0) {
    watch = new caseWatch(std::chrono::seconds(limit));
    listeners.Append(watch);
  }
  const int failed = RUN_ALL_TESTS();
  // gtest never destroys its listeners: the watch is taken back and joined here.
  if (watch != nullptr) delete listeners.Release(watch);
  return failed;
}
