#pragma once

// What the fuzz targets share. Each target is one file with one LLVMFuzzerTestOneInput, the
// entry point libFuzzer and AFL++ call with every input they make; replay.cpp runs the same
// entry point over a committed corpus, so the tests keep the decoders honest on those inputs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace pelmora::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first line off `in` and answers it, without its line feed (all of `in` when it has
// none).
std::string_view TakeLine(std::string_view& in);

// Inputs too large to commit, made by the target itself; the replay program runs them after
// the corpus. Targets without any leave it undefined (the replay program has an empty one).
using Run = std::function<void(std::string_view input)>;
void Generated(const Run& run);

// Ends the program with a report when a property of a decoder does not hold: a fuzzer counts
// it as a crash and the replay program fails.
[[noreturn]] void Broken(std::string_view what, std::string_view detail = {});

// A folder of this process's own for targets that read files, made on first use and removed
// when the process ends normally.
const std::string& ScratchDir();

// Writes `data` to `path` whole, or ends the program: the target cannot go on without it.
void WriteOrDie(const std::string& path, std::string_view data);

}  // namespace pelmora::fuzz
