#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelmora::state {

// The app lock: an exclusive flock on `app.lock` in the app folder, held by the one running
// copy for as long as it runs. The lock lives on its own open file description (O_CLOEXEC, never
// inherited by children), so a second attempt, even from the process that holds the lock, finds
// it held.
//
// An AppLock owns that open file; destroying it or calling Release() ends the lock.
// Thread-compatible.
class AppLock {
 public:
  AppLock() = default;  // holds nothing
  AppLock(AppLock&& other) noexcept;
  AppLock& operator=(AppLock&& other) noexcept;
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;
  ~AppLock();

  // True when this object holds the lock (the attempt acquired it and it was not released).
  bool Held() const { return fd_ >= 0; }
  // Closes the lock file, which ends the lock. Calling it again does nothing.
  void Release();

 private:
  friend base::Result<AppLock> TryAppLock(const std::string& folder);
  friend base::Result<AppLock> TrySetupLock(const std::string& folder);
  // Creates the folder (0755) and tries the lock on the file `name` in it.
  static base::Result<AppLock> Try(const std::string& folder, std::string_view name);
  explicit AppLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folder (0755) and tries the app lock without waiting. Answers a held AppLock when
// acquired, an AppLock that holds nothing when another open file holds the lock, and an error
// when the folder or the lock file cannot be made or locking fails otherwise.
[[nodiscard]] base::Result<AppLock> TryAppLock(const std::string& folder);

// The lock of first-start setup, `setup.lock` beside the app lock, held from before pairing
// until the login item is started, so that two copies opened at once do not both pair and
// install. Answers as TryAppLock does.
[[nodiscard]] base::Result<AppLock> TrySetupLock(const std::string& folder);

// True only when another open file holds the app lock at this moment. Never creates the
// folder; a missing folder or any failure answers false. With a folder and no holder it leaves
// an empty `app.lock` behind.
bool AppLockHeld(const std::string& folder);

}  // namespace pelmora::state
