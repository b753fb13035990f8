#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"

namespace pelmora::fuzz {

std::string_view TakeLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == in.npos ? in.size() : nl + 1);
  return line;
}

void Broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 2000)),
                 detail.data());
  }
  std::abort();
}

const std::string& ScratchDir() {
  struct Scratch {
    std::string path;
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Scratch dir = [] {
    std::string pattern = std::filesystem::temp_directory_path() / "pelmora-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Broken("cannot make a scratch folder", pattern);
    return Scratch{pattern};
  }();
  return dir.path;
}

void WriteOrDie(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) Broken("cannot write a scratch file", path);
}

}  // namespace pelmora::fuzz
