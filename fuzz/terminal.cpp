// The terminal service's files and probes: the command history (terminal-history.jsonl), read
// and then added to, and the login shell's environment as the probe prints it.

#include <string>

#include "fuzz/fuzz.h"
#include "internal/terminal/env.h"
#include "internal/terminal/history.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto env = terminal::parseEnv(text)) (void)terminal::cmdEnv(*env, "/Users/me");

  const std::string& dir = fuzz::ScratchDir();
  fuzz::WriteOrDie(dir + "/" + std::string(terminal::kHistoryFile), text);
  (void)terminal::ReadHistory(dir, 1000);
  terminal::HistoryEntry e{.at = "2026-01-02T03:04:05.5+09:00",
                           .command = "ls -la",
                           .cwd = "/Users/me",
                           .exit = 0,
                           .action = "run"};
  if (!terminal::AppendHistory(dir, e)) fuzz::Broken("the history cannot be added to");
  auto newest = terminal::ReadHistory(dir, 1);
  if (!newest || newest->size() != 1 || (*newest)[0].command != "ls -la") {
    fuzz::Broken("the entry added is not the newest");
  }
  return 0;
}
