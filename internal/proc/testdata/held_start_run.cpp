// A stand-in for `run` that dies before it lets its held child run: it holds a lock on a file (as
// `run` holds the app lock), starts a child held for its ledger entry, prints the child's id and
// waits inside the entry's writing until it is killed.
//   held_start_run <lock file> <child program>
// It prints "close_range refused" first when close_range fails here (a preload plays a system
// that refuses it).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/error.h"
#include "internal/proc/proc.h"
#include "internal/proc/spawn.h"

int main(int argc, char** argv) {
  using namespace pelmora::proc;
  if (argc != 3) return 2;
  const int lock = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 3;
  if (::close_range(1000, 1001, 0) != 0 && errno == ENOSYS) std::printf("close_range refused\n");
  std::fflush(stdout);
  Spec s;
  s.path = argv[2];
  s.args = {"sleep-forever"};
  s.out = Output::kNull;
  s.err = Output::kNull;
  s.group = Group::kOwnSession;
  (void)internal::Spawn(s, [](pid_t pid) -> pelmora::base::Status {
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    for (;;) ::pause();
  });
  return 4;
}
