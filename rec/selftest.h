#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "rec/output.h"

namespace pelmora::rec {

// The built-in cases of the occlusion measure and the frame-size fit, as the `selftest` line
// reports them: each with its name, what it gave and whether that was accepted.
struct SelftestRun {
  bool ok = true;
  Json::List cases;
};
SelftestRun runSelftestCases();

// `selftest`: prints the `selftest` line; the exit code (0 when every case passed, else 1).
int selftest();

// The waits of the writer self-test; zero means the usual value.
struct SelftestWriterOptions {
  base::Duration finish_wait{};    // 30 s for the writer's completion
  base::Duration duration_wait{};  // 10 s for reading the movie's duration back
  base::Duration ready_poll{};     // 2 ms between looks at a busy writer
};

// `selftest-writer`: writes a generated movie through the writer and prints `saved`; every
// failure ends the process through `die`. `args` are the command line without the program.
[[noreturn]] void selftestWriter(const std::vector<std::string>& args,
                                 SelftestWriterOptions options = {});

// The frame size of a `--size` value: the pieces between "x" that read as signed decimal
// integers; exactly two must remain, each then with its lowest bit cleared and at least 2.
std::optional<std::pair<int64_t, int64_t>> parseSize(const std::string& value);
// A signed decimal integer: an optional "+" or "-", then only digits, within 64 bits.
std::optional<int64_t> parseInteger(const std::string& text);

}  // namespace pelmora::rec
