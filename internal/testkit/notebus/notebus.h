#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/proc/proc.h"

namespace pelmora::testkit {

// A D-Bus session bus of the test's own: dbus-daemon on a socket in the given folder, with no
// service activation, so nothing of the machine's desktop starts on it. Ends with the object.
class SessionBus {
 public:
  static base::Result<std::unique_ptr<SessionBus>> Start(const std::string& dir);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }

 private:
  SessionBus() = default;
  std::unique_ptr<proc::Child> daemon_;
  std::string address_;
};

// One notification as the server got it.
struct Note {
  uint32_t id = 0;
  std::string app, summary, body;
  std::vector<std::string> actions;  // key, label, key, label, ...
};

// A stand-in desktop notification server (org.freedesktop.Notifications) on a bus: records
// every notification and clicks one as a person would (its default action, then its closing).
class NoteServer {
 public:
  static base::Result<std::unique_ptr<NoteServer>> Start(const std::string& address);
  ~NoteServer();
  NoteServer(const NoteServer&) = delete;
  NoteServer& operator=(const NoteServer&) = delete;

  std::vector<Note> Notes() const;
  // Invokes the notification's default action; false when no such notification was sent or the
  // signal could not be sent.
  bool Click(uint32_t id);

  struct impl;

 private:
  NoteServer() = default;
  std::unique_ptr<impl> p_;
};

}  // namespace pelmora::testkit
