#include "internal/appchat/run_record.h"

#include <vector>

#include "internal/appchat/ids.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::appchat {

namespace {

// A few runs at a time, each a short id: anything larger was not written here.
constexpr size_t kReadLimit = 64 << 10;

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

chatIDs readRunRecord(const std::string& path) {
  chatIDs out;
  auto text = fsx::ReadRegularFile(path, kReadLimit);
  if (!text) return out;
  auto ids = base::json::Decode<std::vector<std::string>>(*text);
  if (!ids) return out;
  for (std::string& id : *ids) {
    if (ValidID(id)) out.insert(std::move(id));
  }
  return out;
}

base::Status writeRunRecord(const std::string& path, const chatIDs& ids) {
  if (auto st = fsx::MkdirAll(parentOf(path), 0700); !st) return st;
  // A list, `[]` when empty.
  std::string text = "[";
  for (const std::string& id : ids) {
    if (text.size() > 1) text += ',';
    text += base::json::Encode(id);
  }
  text += ']';
  return fsx::WriteFileAtomic(path, text, 0600, path + ".tmp");
}

}  // namespace pelmora::appchat
