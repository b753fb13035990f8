// The stand-in launchctl: loads a login item's property list under a small supervisor process
// that plays launchd for that one job, and unloads it again.
//
// State, in <stand-in folder>/launchd:
//   <label>.lock   held (flock) by the job's supervisor while the job is loaded
//   <label>.pid    the supervisor's process id
//   <label>.runs   one line per start of the program: its process id
//   <label>.exits  one line per end of the program: "exit <code>" or "signal <number>"
//   <label>.log    the supervisor's own complaints (a program that cannot start, ...)

#include <expat.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/files.h"
#include "internal/testkit/standin_tools.h"
#include "internal/testkit/standins.h"

extern char** environ;

namespace pelmora::testkit::standin {
namespace {

using namespace std::chrono_literals;

// Pause before a job that ended unsuccessfully is started again (launchd's ThrottleInterval,
// shortened for tests).
constexpr auto kThrottle = 200ms;
// How long a stopping job gets between SIGTERM and SIGKILL when its property list sets no
// ExitTimeOut: launchd's own default, so a test never sees a copy killed sooner than a person
// would.
constexpr auto kExitTimeout = 20s;
// How long bootout waits for the supervisor to finish.
constexpr auto kBootoutLimit = 60s;

// --- the property list ------------------------------------------------------------------------

struct Node {
  std::string name;
  std::string text;
  std::vector<Node> children;
};

struct Parser {
  Node root;
  std::vector<Node*> open;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* p = static_cast<Parser*>(data);
  Node* parent = p->open.empty() ? &p->root : p->open.back();
  parent->children.push_back(Node{.name = name});
  p->open.push_back(&parent->children.back());
}

void XMLCALL onEnd(void* data, const XML_Char*) { static_cast<Parser*>(data)->open.pop_back(); }

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<Parser*>(data);
  if (!p->open.empty()) p->open.back()->text.append(s, static_cast<size_t>(len));
}

struct Job {
  std::string label;
  std::vector<std::string> program;
  std::string out = "/dev/null";
  std::string err = "/dev/null";
  bool runAtLoad = false;
  bool keepAlive = false;         // restart after every end
  bool restartOnFailure = false;  // KeepAlive { SuccessfulExit = false }
  std::chrono::milliseconds exitTimeout = kExitTimeout;
};

// Reads the job from a property list; nullopt when it is not one launchd would load.
std::optional<Job> readJob(const std::string& path) {
  auto text = ReadText(path);
  if (!text) return std::nullopt;
  Parser p;
  XML_Parser xp = XML_ParserCreate("UTF-8");
  XML_SetUserData(xp, &p);
  XML_SetElementHandler(xp, onStart, onEnd);
  XML_SetCharacterDataHandler(xp, onText);
  bool ok = XML_Parse(xp, text->data(), static_cast<int>(text->size()), 1) == XML_STATUS_OK;
  XML_ParserFree(xp);
  if (!ok || p.root.children.size() != 1 || p.root.children[0].name != "plist") return std::nullopt;
  const Node& plist = p.root.children[0];
  if (plist.children.size() != 1 || plist.children[0].name != "dict") return std::nullopt;
  const auto& entries = plist.children[0].children;
  Job job;
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    if (entries[i].name != "key") return std::nullopt;
    const std::string& key = entries[i].text;
    const Node& value = entries[i + 1];
    if (key == "Label") {
      job.label = value.text;
    } else if (key == "ProgramArguments") {
      for (const Node& s : value.children) job.program.push_back(s.text);
    } else if (key == "StandardOutPath") {
      job.out = value.text;
    } else if (key == "StandardErrorPath") {
      job.err = value.text;
    } else if (key == "ExitTimeOut") {
      // Whole seconds, 0 meaning no kill at all, as launchd reads it; a value it cannot read
      // leaves the default.
      char* end = nullptr;
      long seconds = std::strtol(value.text.c_str(), &end, 10);
      if (value.name == "integer" && end != value.text.c_str() && *end == '\0' && seconds >= 0) {
        job.exitTimeout = std::chrono::seconds(seconds);
      }
    } else if (key == "RunAtLoad") {
      job.runAtLoad = value.name == "true";
    } else if (key == "KeepAlive") {
      if (value.name == "true") job.keepAlive = true;
      for (size_t j = 0; j + 1 < value.children.size(); j += 2) {
        if (value.children[j].text == "SuccessfulExit" && value.children[j + 1].name == "false") {
          job.restartOnFailure = true;
        }
      }
    }
  }
  if (job.label.empty() || job.program.empty()) return std::nullopt;
  return job;
}

// --- the supervisor ---------------------------------------------------------------------------

std::string stateDir() {
  std::string dir = DirFromEnv();
  return dir.empty() ? dir : dir + "/launchd";
}

void appendTo(const std::string& path, const std::string& line) {
  try {
    AppendLine(path, line);
  } catch (const std::exception&) {
  }
}

pid_t startProgram(const Job& job, const std::string& logPath) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, job.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_addopen(&fa, 2, job.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  for (const auto& a : job.program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    appendTo(logPath, "cannot start " + job.program[0] + ": " + std::strerror(err));
    return -1;
  }
  return pid;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

// Waits for one of the blocked signals in `set`, at most `limit` (forever when negative);
// the signal, or 0 when the time passed.
int waitSignal(const sigset_t& set, std::chrono::milliseconds limit) {
  for (;;) {
    int sig = 0;
    if (limit.count() < 0) {
      sig = ::sigwaitinfo(&set, nullptr);
    } else {
      struct timespec ts {
        .tv_sec = static_cast<time_t>(limit.count() / 1000),
        .tv_nsec = static_cast<long>(limit.count() % 1000) * 1000000L
      };
      sig = ::sigtimedwait(&set, nullptr, &ts);
      if (sig < 0 && errno == EAGAIN) return 0;
    }
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

// Ends the running program: SIGTERM to its session's group, SIGKILL after the exit time-out.
void stopProgram(const Job& job, pid_t pid, const sigset_t& set, const std::string& exitsPath) {
  ::kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + job.exitTimeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (job.exitTimeout.count() == 0) {
      left = std::chrono::milliseconds(50);
    } else if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    waitSignal(set, std::min(left, std::chrono::milliseconds(50)));
  }
  appendTo(exitsPath, describe(status));
}

// Plays launchd for one job until SIGTERM (bootout). Never returns.
[[noreturn]] void supervise(const Job& job, const std::string& dir) {
  const std::string base = dir + "/" + job.label;
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGCHLD);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  sigset_t stopOnly;
  ::sigemptyset(&stopOnly);
  ::sigaddset(&stopOnly, SIGTERM);
  ::sigaddset(&stopOnly, SIGINT);
  ::sigaddset(&stopOnly, SIGHUP);

  pid_t child = -1;
  bool start = job.runAtLoad;
  for (;;) {
    if (start && child < 0) {
      child = startProgram(job, base + ".log");
      if (child > 0) appendTo(base + ".runs", std::to_string(child));
      start = false;
      if (child < 0) {
        // A program that cannot start counts as a failed run.
        if (job.keepAlive || job.restartOnFailure) {
          if (waitSignal(stopOnly, kThrottle) != 0) std::_Exit(0);
          start = true;
        }
        continue;
      }
    }
    int sig = waitSignal(set, std::chrono::milliseconds(-1));
    if (sig == SIGCHLD) {
      int status = 0;
      if (child < 0 || ::waitpid(child, &status, WNOHANG) != child) continue;
      child = -1;
      appendTo(base + ".exits", describe(status));
      bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (job.keepAlive || (job.restartOnFailure && !success)) {
        if (waitSignal(stopOnly, kThrottle) != 0) std::_Exit(0);
        start = true;
      }
      continue;
    }
    // SIGTERM and friends: unload.
    if (child > 0) stopProgram(job, child, set, base + ".exits");
    std::_Exit(0);
  }
}

bool domainIsOurs(const std::string& domain) {
  return domain == "gui/" + std::to_string(::getuid());
}

int bootstrap(const std::string& domain, const std::string& plist) {
  if (!domainIsOurs(domain)) {
    return Fail(125, "Bootstrap failed: 125: Domain does not support specified action");
  }
  struct stat st {};
  // launchd refuses a property list that others may write.
  if (::stat(plist.c_str(), &st) != 0 || (st.st_mode & 022) != 0) {
    return Fail(5, "Bootstrap failed: 5: Input/output error");
  }
  auto job = readJob(plist);
  if (!job) return Fail(5, "Bootstrap failed: 5: Input/output error");
  const std::string dir = stateDir();
  if (dir.empty()) return Fail(5, "Bootstrap failed: 5: no stand-in folder to keep the job in");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string base = dir + "/" + job->label;
  int lock = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return Fail(5, "Bootstrap failed: 5: Input/output error");
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);  // already loaded
    return Fail(5, "Bootstrap failed: 5: Input/output error");
  }
  // The supervisor inherits the locked descriptor and holds the lock while the job is loaded.
  std::fflush(nullptr);
  pid_t first = ::fork();
  if (first < 0) return Fail(5, "Bootstrap failed: 5: Input/output error");
  if (first == 0) {
    ::setsid();
    sigset_t set;
    ::sigfillset(&set);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    pid_t second = ::fork();
    if (second == 0) {
      // Let go of the caller's pipes, or it would wait for the job to end.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
      supervise(*job, dir);
    }
    if (second > 0) {
      try {
        WriteText(base + ".pid", std::to_string(second) + "\n");
      } catch (const std::exception&) {
      }
    }
    std::_Exit(second > 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(lock);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(5, "Bootstrap failed: 5: Input/output error");
  }
  return 0;
}

int bootout(const std::string& domain, const std::string& label) {
  if (!domainIsOurs(domain)) {
    return Fail(125, "Boot-out failed: 125: Domain does not support specified action");
  }
  const std::string dir = stateDir();
  const std::string base = dir + "/" + label;
  int lock = dir.empty() ? -1 : ::open((base + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0) return Fail(113, "Boot-out failed: 113: Could not find specified service");
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    ::close(lock);  // nobody holds it: not loaded
    return Fail(113, "Boot-out failed: 113: Could not find specified service");
  }
  pid_t pid = static_cast<pid_t>(std::atol(ReadText(base + ".pid").value_or("0").c_str()));
  if (pid > 1) ::kill(pid, SIGTERM);
  // The supervisor holds the lock until it has stopped the program and ended.
  auto deadline = std::chrono::steady_clock::now() + kBootoutLimit;
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lock);
      return Fail(5, "Boot-out failed: 5: Input/output error");
    }
    std::this_thread::sleep_for(10ms);
  }
  ::unlink((base + ".pid").c_str());
  ::close(lock);
  return 0;
}

}  // namespace

int Launchctl(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "bootstrap") return bootstrap(args[1], args[2]);
  if (args.size() == 2 && args[0] == "bootout") {
    auto slash = args[1].rfind('/');
    if (slash == std::string::npos || args[1].find('/') == slash) {
      return Fail(64, "Usage: launchctl bootout <service-target>");
    }
    return bootout(args[1].substr(0, slash), args[1].substr(slash + 1));
  }
  if (args.size() == 3 && args[0] == "bootout") {
    auto job = readJob(args[2]);
    if (!job) return Fail(5, "Boot-out failed: 5: Input/output error");
    return bootout(args[1], job->label);
  }
  return Fail(64, "Unrecognized subcommand for the stand-in launchctl");
}

}  // namespace pelmora::testkit::standin
