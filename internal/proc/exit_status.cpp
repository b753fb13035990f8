#include <signal.h>

#include <string>

#include "internal/proc/proc.h"

namespace pelmora::proc {

namespace {

// Go's names for signals on macOS, where the program runs; keyed by the signal, not its
// number, since the numbers differ between systems.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/BPT trap";
    case SIGABRT:
      return "abort trap";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGBUS:
      return "bus error";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSYS:
      return "bad system call";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGURG:
      return "urgent I/O condition";
    case SIGSTOP:
      return "suspended (signal)";
    case SIGTSTP:
      return "suspended";
    case SIGCONT:
      return "continued";
    case SIGCHLD:
      return "child exited";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGIO:
      return "I/O possible";
    case SIGXCPU:
      return "cputime limit exceeded";
    case SIGXFSZ:
      return "filesize limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window size changes";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "stack fault";
#endif
#ifdef SIGPWR
    case SIGPWR:
      return "power failure";
#endif
    default:
      return nullptr;
  }
}

}  // namespace

std::string ExitStatus::Text() const {
  std::string text;
  if (exited) {
    text = "exit status " + std::to_string(code);
  } else if (signal != 0) {
    const char* name = SignalName(signal);
    text = "signal: ";
    text += name ? std::string(name) : "signal " + std::to_string(signal);
  } else {
    return "exit status unknown";
  }
  if (core_dumped) text += " (core dumped)";
  return text;
}

}  // namespace pelmora::proc
