#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/pelmora-app/window/shell.h"
#include "internal/base/error.h"

namespace pelmora::cmd {

struct deps;

// Told of every notice posted, tray text change and window opening or closing. The
// application installs one that does nothing; tests watch through it.
struct windowCtl {
  std::function<void(const std::string& title, const std::string& body, const base::Status& r)>
      note;
  std::function<void(const std::string& text)> tray;
  std::function<void(bool open)> window;
};

// The system notification service as the application uses it: the application starts and
// runs whether or not the service is there, and plain notices then go to the system notifier.
//
// THREAD-SAFETY: `on` under mu; posting runs on the caller's task, outside the lock.
class softNotes {
 public:
  softNotes(shell& sh, std::shared_ptr<deps> d, windowCtl ctl)
      : sh_(sh), d_(std::move(d)), ctl_(std::move(ctl)) {}

  static constexpr const char* kServiceName = "pelmora-notifications";
  // Starts the notification service; a failure is logged and leaves the wrapper off.
  void Startup();
  base::Status Shutdown();
  bool ok();

  // A plain notice titled "Pelmora", through the system notifier when the service cannot.
  void sendNote(const std::string& text);
  // An end-of-run notice with exactly these values; fails with "알림 꺼짐" while off.
  base::Status notifyRun(const std::string& id, const std::string& title, const std::string& body);
  base::Result<bool> notifyAuth();

 private:
  base::Status post(const std::string& id, const std::string& title, const std::string& body);

  shell& sh_;
  std::shared_ptr<deps> d_;
  windowCtl ctl_;
  std::mutex mu_;
  bool on_ = false;
};

}  // namespace pelmora::cmd
