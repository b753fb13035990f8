#include "internal/testkit/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace pelmora::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = ::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::vector<char> tmpl(base.begin(), base.end());
  for (char c : std::string_view("/pelmora-test-XXXXXX")) tmpl.push_back(c);
  tmpl.push_back('\0');
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp under " + base + ": " + std::strerror(errno));
  }
  path_ = tmpl.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders read-only; give every folder (never a link's target) its owner's rights
  // back so their entries can go.
  if (::chmod(path_.c_str(), 0700) == 0) {
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

}  // namespace pelmora::testkit
