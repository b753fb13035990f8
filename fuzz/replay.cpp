// Runs a fuzz target without a fuzzer: every file named on the command line and every file in
// the folders named (in name order), then, when a folder was named (a corpus, as the tests
// run it), the inputs the target generates. Named files alone are run alone: a fuzzer that
// hands over one file at a time (afl-fuzz ... -- fuzz_json @@), or a failing input run again.
// Ends with 0 when all of them ran; a broken property or a sanitizer's report ends it before.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace pelmora::fuzz {

// The targets that make no inputs of their own do not define it.
[[gnu::weak]] void Generated(const Run&) {}

}  // namespace pelmora::fuzz

namespace fs = std::filesystem;

namespace {

void RunOne(std::string_view input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  bool corpus = false;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      corpus = true;
      std::vector<fs::path> in;
      for (const auto& e : fs::directory_iterator(argv[i])) {
        if (e.is_regular_file()) in.push_back(e.path());
      }
      std::sort(in.begin(), in.end());
      files.insert(files.end(), in.begin(), in.end());
    } else if (fs::is_regular_file(argv[i], ec)) {
      files.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
  }
  size_t ran = 0;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "%s: cannot read\n", f.c_str());
      return 2;
    }
    std::printf("%s\n", f.c_str());
    std::fflush(stdout);
    RunOne(data);
    ++ran;
  }
  if (corpus) {
    pelmora::fuzz::Generated([&](std::string_view input) {
      std::printf("generated input of %zu bytes\n", input.size());
      std::fflush(stdout);
      RunOne(input);
      ++ran;
    });
  }
  std::printf("%zu inputs\n", ran);
  return ran > 0 ? 0 : 1;
}
