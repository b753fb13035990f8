#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::rec {

inline constexpr std::string_view kUsage =
    "usage: pelmora-rec preflight | windows | record --title <marker> --seconds <s> --out "
    "<file.mp4> [--start-at <epoch ms>] [--raise] [--fps 60] | selftest | selftest-writer "
    "--out <file.mp4> [--size WxH] [--frames N] [--hold-ms N]";

// The argument after the first one equal to `name`; nullopt when there is none or that first
// one is the last argument. The value is taken as it is, even when it begins with "--".
std::optional<std::string> flag(const std::vector<std::string>& args, std::string_view name);

// The program: dispatches on the first argument and ends the process with the command's exit
// code.
int Main(int argc, char** argv);

}  // namespace pelmora::rec
