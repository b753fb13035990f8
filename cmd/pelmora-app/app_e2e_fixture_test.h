#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/link/token.h"
#include "internal/proc/ledger.h"
#include "internal/proc/proc.h"
#include "internal/proc/processes.h"
#include "internal/state/app_dir.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/devservice/test_values.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {

// The built `pelmora-app run` with HOME in a temporary folder, paired with the development
// service on the test build's API base. A test starts the service in its SetUp and the app when
// it is ready; the app ends (SIGTERM) before the service stops.
class AppE2ETest : public ::testing::Test {
 protected:
  static constexpr uint16_t kServicePort = testkit::kTestServicePort;  // the build's API base

  // Pairs the app with `token` and starts the service with `options` (port and token set here).
  void serve(std::string_view token, testkit::DevServiceOptions options = {}) {
    dir_ = state::AppDir("darwin", home_.path(), [](const std::string&) { return ""; });
    ASSERT_TRUE(link::SaveToken(dir_, std::string(token)));
    options.port = kServicePort;
    options.port_wait = testkit::kFixedPortWait;
    options.token = std::string(token);
    service_ = std::make_unique<testkit::DevService>(options);
    auto st = service_->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Computer control as allowed by the person once already.
  void allowComputerControl() {
    testkit::WriteText(dir_ + "/desktop-consent.json",
                       R"({"choice":"allowed","at":"2026-01-01T00:00:00Z"})", 0600);
  }

  void TearDown() override {
    endApp();
    if (service_) service_->Stop();
    if (small_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  }

  // Puts the app folder on a small file system of its own (a private mount, seen by this thread
  // and the programs it starts), with the files it holds so far; answers why not when that
  // cannot be done here.
  std::optional<std::string> smallAppFolder(std::string_view size = "4m") {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.is_regular_file()) {
        files[e.path().filename().string()] = testkit::ReadText(e.path().string()).value_or("");
      }
    }
    const std::string options = "size=" + std::string(size) + ",mode=0700";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::string("no private mount of a small file system here: ") + std::strerror(errno);
    }
    small_ = true;
    for (const auto& [name, text] : files) testkit::WriteText(dir_ + "/" + name, text, 0600);
    return std::nullopt;
  }
  // Fills the app folder's file system to the last byte (the file "filler", grown again when
  // room came back meanwhile).
  void fillAppFolder() { testkit::FillToFull(dir_ + "/filler"); }
  void emptyAppFolder() { ASSERT_EQ(::unlink((dir_ + "/filler").c_str()), 0); }
  void endApp() {
    if (app_ && !app_->Exited()) {
      app_->Signal(SIGTERM);
      (void)app_->WaitFor(std::chrono::seconds(30));
    }
  }

  // The app's environment: HOME, the system's tools, the updater's language, and DISPLAY when
  // the test has one.
  std::vector<std::string> env() const {
    std::vector<std::string> e = {"HOME=" + home_.path(), "PATH=" + path_,
                                  "PELMORA_UPDATER_LANG=en"};
    if (!display_.empty()) e.push_back("DISPLAY=" + display_);
    return e;
  }

  // Starts `pelmora-app run`, its output dropped.
  void startApp() {
    proc::Spec spec{.path = PELMORA_APP_PATH, .args = {"run"}, .env = env()};
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto child = proc::Child::Start(spec);
    ASSERT_TRUE(child) << base::ErrorText(child);
    app_ = std::move(*child);
  }

  // The answer to one desktop call, without `t` and `id`.
  std::string desktopCall(const std::string& id, std::string_view tool, std::string_view args = {},
                          base::Duration limit = testkit::kDevServiceWait) {
    auto st = service_->SendDesktopCall(id, tool, args);
    EXPECT_TRUE(st) << base::ErrorText(st);
    auto frame = service_->WaitForDesktopResult(id, limit);
    if (!frame) return "(no answer)";
    std::string prefix = R"({"t":"desktop_result","id":")" + id + R"(",)";
    EXPECT_TRUE(frame->data.starts_with(prefix)) << frame->data;
    return "{" + frame->data.substr(prefix.size());
  }

  std::string log() const { return testkit::ReadText(dir_ + "/update.log").value_or(""); }

  // Whether the app's list of children holds a moment, for the group or session `p` is in,
  // taken after `p` started: from then on a `kill -9` of `run` leaves the next start the proof
  // that `p` is the killed run's.
  bool ledgerCovers(const proc::ProcessInfo& p) const {
    for (const auto& e : proc::Ledger::Open(dir_ + "/children.json")->Leftovers()) {
      const pid_t id = e.scope == proc::Scope::kSession ? p.sid : p.pgid;
      if (e.scope != proc::Scope::kProcess && e.id == id && e.seen > p.start) return true;
    }
    return false;
  }

  testkit::TempDir home_;
  std::string dir_;
  std::string display_;                 // the X display the app is given, when not empty
  std::string path_ = "/usr/bin:/bin";  // the app's PATH
  std::unique_ptr<testkit::DevService> service_;
  std::unique_ptr<proc::Child> app_;
  bool small_ = false;  // the app folder is on a file system of its own
};

}  // namespace pelmora::cmd
