#include <dlfcn.h>

#include "cmd/pelmora-app/computer/screen.h"
#include "cmd/pelmora-app/window/window.h"

namespace pelmora::cmd {

base::Result<std::shared_ptr<shell>> loadShell(const std::string& exe) {
  const std::string path = frameworksFile(exe, "libpelmora-shell.so");
  if (path.empty()) return base::Fail("이 판에는 창이 없음");
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return base::Fail("이 판에는 창이 없음");
  using newFn = shell* (*)(const char*, std::string*);
  auto make = reinterpret_cast<newFn>(::dlsym(h, "pelmora_shell_new"));
  if (make == nullptr) return base::Fail("창 모듈이 맞지 않음");
  std::string err;
  shell* sh = make(exe.c_str(), &err);
  // The module stays loaded for the life of the process: GTK cannot be unloaded.
  if (sh == nullptr) return base::Fail(err);
  return std::shared_ptr<shell>(sh);
}

}  // namespace pelmora::cmd
