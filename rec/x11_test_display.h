#pragma once

// Test-only: a display connection of the test's own to make, look at and change windows. The
// header names nothing of Xlib, whose macros (None, Bool, Status) clash with the test
// framework's names.

#include <optional>
#include <string>
#include <vector>

namespace pelmora::rec {

class TestDisplay {
 public:
  TestDisplay();
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  unsigned long root() const;
  int rootWidth() const;
  int rootHeight() const;

  struct WindowSpec {
    int x = 0, y = 0, w = 400, h = 300;
    std::optional<std::string> cls;      // the class of WM_CLASS
    std::optional<std::string> netName;  // _NET_WM_NAME, bytes as given
    std::optional<std::string> wmName;   // WM_NAME as STRING (Latin-1), bytes as given
    std::optional<long> pid;             // _NET_WM_PID
    std::optional<std::string> type;     // an atom of _NET_WM_WINDOW_TYPE
    std::optional<double> opacity;       // _NET_WM_WINDOW_OPACITY
    std::vector<std::string> states;     // atoms of _NET_WM_STATE
    bool overrideRedirect = false;
    bool map = true;
    unsigned long rgb = 0xffffff;
  };
  // Makes the window (mapped on top unless told otherwise) and waits until the server has it.
  unsigned long create(const WindowSpec& spec);
  void map(unsigned long w);
  void unmap(unsigned long w);
  void destroy(unsigned long w);
  void raise(unsigned long w);
  void fill(unsigned long w, unsigned long rgb);
  void iconify(unsigned long w);

  bool viewable(unsigned long w) const;
  std::vector<std::string> states(unsigned long w) const;
  // A WINDOW property of the root.
  std::optional<unsigned long> rootWindow(const std::string& property) const;
  unsigned long inputFocus() const;
  // The children of the root, bottom to top.
  std::vector<unsigned long> stacking() const;

 private:
  void* d_;
};

}  // namespace pelmora::rec
