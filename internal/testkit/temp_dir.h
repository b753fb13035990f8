#pragma once

#include <string>
#include <string_view>

namespace pelmora::testkit {

// A fresh folder under the system's temporary folder ($TMPDIR, else /tmp) for one test.
// Destroying it removes everything inside, read-only files and folders included; symbolic
// links inside are removed, never followed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string Sub(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace pelmora::testkit
