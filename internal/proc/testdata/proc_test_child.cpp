// A child for the process layer's tests. Its arguments are steps run in order:
//   print-args            every argument (argv[0] first), each followed by a NUL; then exit 0
//   print-env             every environment entry, each followed by a NUL
//   print-cwd             the working folder and a line feed
//   print-ids             "<pid> <pgid> <sid>" and a line feed
//   print-signals         "mask:" with the blocked signals, then "nondefault:" with the signals
//                         whose disposition is not the default, each list on its own line
//   print-fds             the open descriptors, ascending, blank-separated, and a line feed
//   say <text>            the text and a line feed on standard output
//   say-err <text>        the text and a line feed on standard error
//   out <n> / err <n>     n bytes of the pattern "0123456789" (stdout) or "A..Z" (stderr)
//   echo                  copies standard input to standard output until its end
//   ignore-term           ignores SIGTERM from now on
//   sleep <ms>            sleeps
//   sleep-forever         sleeps until a signal ends it
//   grandchild <how> <ms> starts a grandchild that holds standard output and error open and
//                         sleeps; how is "group" (stays in our group), "own-group" (a group of
//                         its own in our session, as job control makes) or "session" (a session
//                         of its own); prints its id and a line feed first
//   tag <text>            nothing: the argument names the process for a test that looks for it
//   touch <path>          creates the file (empty)
//   raise <sig>           raises the signal (default disposition, no core file)
//   exit <code>           exits with the code
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(120);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Pattern(int fd, long n, std::string_view alphabet) {
  std::string buf;
  long i = 0;
  while (i < n) {
    buf.clear();
    for (; i < n && buf.size() < 65536; ++i) buf.push_back(alphabet[i % alphabet.size()]);
    WriteAll(fd, buf);
  }
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string Signals() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked = "mask:", nondefault = "nondefault:";
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) {
      nondefault += " " + std::to_string(sig);
    }
  }
  return blocked + "\n" + nondefault + "\n";
}

std::string Fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) _exit(121);
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  std::string text;
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view step = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) _exit(122);
      return argv[++i];
    };
    if (step == "print-args") {
      for (int j = 0; j < argc; ++j) WriteAll(1, std::string(argv[j]) + '\0');
      return 0;
    } else if (step == "print-env") {
      for (char** e = environ; *e; ++e) WriteAll(1, std::string(*e) + '\0');
    } else if (step == "print-cwd") {
      char buf[4096];
      if (!getcwd(buf, sizeof buf)) _exit(123);
      WriteAll(1, std::string(buf) + "\n");
    } else if (step == "print-ids") {
      WriteAll(1, std::to_string(getpid()) + " " + std::to_string(getpgid(0)) + " " +
                      std::to_string(getsid(0)) + "\n");
    } else if (step == "print-signals") {
      WriteAll(1, Signals());
    } else if (step == "print-fds") {
      WriteAll(1, Fds());
    } else if (step == "say") {
      WriteAll(1, std::string(next()) + "\n");
    } else if (step == "say-err") {
      WriteAll(2, std::string(next()) + "\n");
    } else if (step == "out") {
      Pattern(1, atol(next()), "0123456789");
    } else if (step == "err") {
      Pattern(2, atol(next()), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    } else if (step == "echo") {
      char buf[65536];
      for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        WriteAll(1, std::string_view(buf, static_cast<size_t>(n)));
      }
    } else if (step == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (step == "sleep") {
      SleepMs(atol(next()));
    } else if (step == "sleep-forever") {
      for (;;) pause();
    } else if (step == "grandchild") {
      std::string_view how = next();
      long ms = atol(next());
      pid_t pid = fork();
      if (pid < 0) _exit(124);
      if (pid == 0) {
        if (how == "session") setsid();
        if (how == "own-group") setpgid(0, 0);
        SleepMs(ms);
        _exit(0);
      }
      // Both sides, as a shell does: the group exists by the time its id is printed.
      if (how == "own-group") setpgid(pid, pid);
      WriteAll(1, std::to_string(pid) + "\n");
    } else if (step == "tag") {
      (void)next();  // names the process for a test that looks for it
    } else if (step == "touch") {
      FILE* f = fopen(next(), "w");
      if (!f) _exit(126);
      fclose(f);
    } else if (step == "raise") {
      int sig = atoi(next());
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      signal(sig, SIG_DFL);
      raise(sig);
    } else if (step == "exit") {
      return atoi(next());
    } else {
      WriteAll(2, "unknown step: " + std::string(step) + "\n");
      return 125;
    }
  }
  return 0;
}
