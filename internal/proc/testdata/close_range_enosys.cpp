// Preloaded into a program to play a system that refuses close_range (an older kernel, a seccomp
// profile): the call fails with ENOSYS, whether it is made through its own function or through
// syscall().
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

int close_range(unsigned int, unsigned int, int) noexcept {
  errno = ENOSYS;
  return -1;
}

long syscall(long number, ...) noexcept {
  if (number == SYS_close_range) {
    errno = ENOSYS;
    return -1;
  }
  using real_t = long (*)(long, ...);
  static const auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "syscall"));
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
