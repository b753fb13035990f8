#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "cmd/pelmora-app/app_e2e_fixture_test.h"
#include "internal/proc/proc.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/notebus/notebus.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {

// The built `pelmora-app run` with its window on the test's display (Xvfb): a copy of the bundle,
// whose page a test may change, started with a session bus and a runtime folder of the test's
// own, and the stand-in macOS programs and automation engine in the home's stand-in folder.
class WindowAppE2ETest : public AppE2ETest {
 protected:
  // Copies the bundle as built.
  void copyBundle() {
    namespace fs = std::filesystem;
    fs::copy(PELMORA_BUNDLE_PATH, bundle_.Sub("Pelmora.app"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // Starts the session bus and makes the runtime folder the app is given.
  void startSession() {
    auto bus = testkit::SessionBus::Start(bus_.path());
    ASSERT_TRUE(bus) << bus.error().Text();
    bus_ptr_ = std::move(*bus);
    testkit::MakeDir(runtime_.path());
    ::chmod(runtime_.path().c_str(), 0700);
  }

  // Starts the copy's `pelmora-app run`, its output dropped; without `display`, it is given no
  // display.
  void start(bool display = true) {
    proc::Spec spec;
    spec.path = bundle_.Sub("Pelmora.app/Contents/MacOS/pelmora-app");
    spec.args = {"run"};
    spec.env = {"HOME=" + home_.path(),
                "PATH=/usr/bin:/bin",
                "PELMORA_UPDATER_LANG=en",
                "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                "DBUS_SESSION_BUS_ADDRESS=" + bus_ptr_->Address(),
                "XDG_RUNTIME_DIR=" + runtime_.path()};
    if (!display)
      std::erase_if(*spec.env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto child = proc::Child::Start(spec);
    ASSERT_TRUE(child) << base::ErrorText(child);
    app_ = std::move(*child);
  }

  testkit::TempDir bundle_, bus_, runtime_;
  testkit::StandIns tools_{home_.Sub(".standins"), false};
  testkit::DesktopStandIns engine_{home_.Sub(".standins"), false};
  std::unique_ptr<testkit::SessionBus> bus_ptr_;
};

}  // namespace pelmora::cmd
