#include <dlfcn.h>

#include <mutex>

#include "cmd/pelmora-app/computer/screen.h"

namespace pelmora::cmd {

std::string frameworksFile(const std::string& exe, std::string_view file) {
  // Contents/MacOS/pelmora-app -> Contents/Frameworks/<file>
  std::string contents = exe;
  for (int i = 0; i < 2; ++i) {
    auto slash = contents.rfind('/');
    if (slash == std::string::npos) return "";
    contents.resize(slash);
  }
  return contents + "/Frameworks/" + std::string(file);
}

namespace {

base::Result<screenModule*> openScreen(const std::string& exe) {
  const std::string path = frameworksFile(exe, "libpelmora-screen.so");
  if (path.empty()) return base::Fail("screen module: the program is not inside its bundle");
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(std::string("screen module: ") + (why ? why : path));
  }
  using entryFn = screenModule* (*)();
  auto entry = reinterpret_cast<entryFn>(::dlsym(h, "pelmora_screen_module"));
  if (entry == nullptr) return base::Fail("screen module: no entry point in " + path);
  // Never unloaded: the probes' tasks and the objects it made live in it.
  return entry();
}

}  // namespace

base::Result<screenModule*> loadScreen(const std::string& exe) {
  static std::once_flag once;
  static base::Result<screenModule*> loaded = base::Fail("screen module: not loaded");
  std::call_once(once, [&] { loaded = openScreen(exe); });
  return loaded;
}

}  // namespace pelmora::cmd
