#include "rec/preflight.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "rec/x11_display.h"

namespace pelmora::rec {

namespace {

struct DisplayFacts {
  bool opened = false;
  bool composite = false;
};

DisplayFacts probeDisplay() {
  DisplayFacts f;
  // Xlib's own handlers print on standard error; the helper prints nothing there.
  installXErrorHandlers();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return f;
  f.opened = true;
  int event = 0;
  int error = 0;
  if (XCompositeQueryExtension(d, &event, &error)) {
    int major = 0;
    int minor = 2;
    if (XCompositeQueryVersion(d, &major, &minor)) {
      f.composite = major > 0 || (major == 0 && minor >= 2);
    }
  }
  XCloseDisplay(d);
  return f;
}

}  // namespace

bool screenGranted() { return probeDisplay().composite; }

bool accessibilityGranted() { return probeDisplay().opened; }

std::string versionOfRelease(const std::string& release) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < release.size() && parts.size() < 3) {
    if (!std::isdigit(static_cast<unsigned char>(release[i]))) break;
    size_t j = i;
    while (j < release.size() && std::isdigit(static_cast<unsigned char>(release[j]))) ++j;
    parts.push_back(release.substr(i, j - i));
    if (j >= release.size() || release[j] != '.') break;
    i = j + 1;
  }
  while (parts.size() < 3) parts.push_back("0");
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::string macOSVersion() {
  utsname u{};
  if (::uname(&u) != 0) return versionOfRelease("");
  return versionOfRelease(u.release);
}

std::string pathOf(pid_t pid) {
  if (pid <= 0) return "";
  char buf[4096] = {};
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
  // A path that fills the whole buffer may have been cut.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

pid_t responsiblePid(pid_t pid) {
  void* self = ::dlopen(nullptr, RTLD_NOW);
  if (self == nullptr) return -1;
  using Fn = pid_t (*)(pid_t);
  auto fn = reinterpret_cast<Fn>(::dlsym(self, "responsibility_get_pid_responsible_for_pid"));
  pid_t r = fn == nullptr ? -1 : fn(pid);
  ::dlclose(self);
  return r;
}

const char* archName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unknown processor architecture"
#endif
}

Json::Object preflightInfo() {
  const DisplayFacts display = probeDisplay();
  const pid_t ppid = ::getppid();
  const pid_t rpid = responsiblePid(::getpid());
  return {
      {"screen", display.composite ? "granted" : "denied"},
      {"accessibility", display.opened ? "granted" : "denied"},
      {"macos", macOSVersion()},
      {"pid", static_cast<int64_t>(::getpid())},
      {"ppid", static_cast<int64_t>(ppid)},
      {"parent_path", pathOf(ppid)},
      {"responsible_pid", static_cast<int64_t>(rpid)},
      {"responsible_path", pathOf(rpid)},
      {"arch", archName()},
  };
}

}  // namespace pelmora::rec
