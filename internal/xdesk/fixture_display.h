#pragma once

// Test-only: a display connection of the test's own that makes windows with a given class and
// process id, moves the focus and posts input through XTest. The header names nothing of Xlib,
// whose macros clash with the test framework's names.

#include <string>

namespace pelmora::xdesk {

class fixtureDisplay {
 public:
  fixtureDisplay();
  ~fixtureDisplay();
  fixtureDisplay(const fixtureDisplay&) = delete;
  fixtureDisplay& operator=(const fixtureDisplay&) = delete;

  // A mapped top-level window on top of the others, with WM_CLASS and _NET_WM_PID.
  unsigned long window(int x, int y, int w, int h, const std::string& cls, long pid);
  void destroy(unsigned long w);
  void focus(unsigned long w);
  unsigned long focused() const;
  // XTest: a key pressed and released, a wheel turn (button 4), a pointer move.
  void key();
  void wheel();
  void motion(int x, int y);

 private:
  void* d_;
};

}  // namespace pelmora::xdesk
