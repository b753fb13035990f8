#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/consts/consts.h"

// The login item: registers the installed executable with launchd, the per-user service manager
// of macOS, so that it starts with `run` at every login and again after every unsuccessful exit.
namespace pelmora::schedule {

inline constexpr std::string_view kLabel = "com.pelmora.app";

// Runs a program to completion; a failure names the command, the failure and its output.
using ExecFn =
    std::function<base::Status(const std::string& program, const std::vector<std::string>& args)>;

// The login-item scheduler of one person, built once per process by New.
//
// THREAD SAFETY: keeps no state between calls and takes no lock; every operation runs on the
// caller's task. AppEnable can block for its pauses (3 s in all) plus the launchctl runs.
struct Scheduler {
  std::string GOOS;
  std::string Home;
  std::function<std::string(const std::string&)> Getenv;  // not used on macOS
  ExecFn Exec;                                            // run when unset
  uid_t UID = 0;                                          // names the GUI domain
  std::string User;  // the account name, empty when unknown; not used on macOS
  std::function<void(base::Duration)> Sleep;    // pauses the calling task; a real pause when unset
  consts::SystemTools Tools = consts::Tools();  // launchctl
  // The pause after failed bootstrap try n is n times this; zero: 500 ms.
  base::Duration BootstrapPause{};

  // Writes the property list for the executable (log: folder/launchd.log), unloads an earlier
  // registration and loads the new one, which starts the executable. Loading is tried three
  // times; when all fail, the property list is removed and the last failure answered.
  base::Status AppEnable(const std::string& exe, const std::string& folder) const;
  // Unloads the login item, ending the copy launchd started; the property list stays.
  base::Status AppStop() const;
  // Unloads the login item and removes its property list (a missing one is no error).
  base::Status AppDisable() const;
  // Whether the property list exists.
  bool AppEnabled() const;

  // Home/Library/LaunchAgents/com.pelmora.app.plist.
  std::string plistPath() const;
  // "gui/<uid>".
  std::string domain() const;
  // "gui/<uid>/com.pelmora.app".
  std::string serviceTarget() const;

 private:
  base::Status exec(const std::string& program, const std::vector<std::string>& args) const;
  void pause(base::Duration d) const;
};

// The scheduler for the person running this process: real user id, account name (empty when it
// cannot be looked up), real pauses.
Scheduler New(std::string_view goos, std::string_view home,
              std::function<std::string(const std::string&)> getenv);

// The login item's property list (XML, UTF-8), with the paths written as XML text.
std::string RenderAppLaunchd(std::string_view exe, std::string_view logPath);

// Runs a program to completion, output and errors captured together. A failure reads
// "<name> <args joined by blanks>: <failure> <output trimmed, at most 300 bytes>".
base::Status run(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelmora::schedule
