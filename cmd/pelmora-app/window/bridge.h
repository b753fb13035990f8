#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pelmora::cmd {

class app;

// The operations of other parts of the application that the page reaches; each may be unset,
// and the operation then answers as unavailable: false for a flag, [] for the terminal
// history, the error "unavailable" otherwise.
struct bridgeParts {
  // The chat side: ChatDelete, ChatOpen, ChatSend, ChatStop, Chats, Engines, Fix, Recheck,
  // SetModel, by name with the page's arguments.
  std::function<base::Result<std::string>(std::string_view name, std::string_view args)> chat;
  std::function<std::vector<std::string>()> chatEngines;  // engines of the chats, newest first
  std::function<std::string()> chatModels;                // engine id -> model id as a JSON object
  // The app core and computer control.
  std::function<void()> allowFromSetup;
  std::function<void()> recheckPerms;
  std::function<void(const std::string& kind)> openGuide;  // also the tray's, with no kind
  std::function<base::Status(const std::string& kind)> resetPerm;
  std::function<bool()> uninstall;
  std::function<bool()> unpair;
  // The newest terminal history entries, newest first, as a JSON list.
  std::function<std::string(int newest)> terminalHistory;
};

// The object the page calls: 39 operations by name, arguments as a JSON list, the answer as
// JSON text (null for none). Several calls may run at once; nothing here serialises them.
class Bridge {
 public:
  Bridge(std::shared_ptr<app> a, bridgeParts parts) : a_(std::move(a)), p_(std::move(parts)) {}

  base::Result<std::string> Call(std::string_view name, std::string_view args);

  // The window state object.
  std::string windowHello();
  // Sends `state` with the window state object.
  void emitState();

 private:
  std::shared_ptr<app> a_;
  bridgeParts p_;
};

// The `Open` and `OpenLink` checks: the address to hand to the opener, or nothing.
std::optional<std::string> openAddress(std::string_view address, std::string_view webHost);
std::optional<std::string> linkAddress(std::string_view address, std::string_view webHost);

}  // namespace pelmora::cmd
