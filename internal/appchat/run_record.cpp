#include "internal/appchat/run_record.h"

#include <tuple>
#include <vector>

#include "internal/appchat/ids.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::appchat {

namespace {

namespace json = base::json;

// A few runs at a time, each a short id: anything larger was not written here.
constexpr size_t kReadLimit = 64 << 10;

struct recordFile {
  std::vector<std::string> chats;
  std::vector<std::string> runs;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("chats", &recordFile::chats, json::kEmptyAsList),
                      json::F("runs", &recordFile::runs, json::kEmptyAsList));
};

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

chatIDs valid(std::vector<std::string>& ids) {
  chatIDs out;
  for (std::string& id : ids) {
    if (ValidID(id)) out.insert(std::move(id));
  }
  return out;
}

}  // namespace

base::Result<runRecord> readRunRecord(const std::string& path) {
  auto text = fsx::ReadRegularFile(path, kReadLimit);
  if (!text) {
    if (text.error().Is(fsx::kNotExist)) return runRecord{};
    return std::unexpected(std::move(text).error());
  }
  if (auto first = text->find_first_not_of(" \t\r\n");
      first != std::string::npos && (*text)[first] == '[') {
    auto ids = json::Decode<std::vector<std::string>>(*text);
    if (!ids) return std::unexpected(std::move(ids).error());
    return runRecord{.chats = valid(*ids)};
  }
  auto rec = json::Decode<recordFile>(*text);
  if (!rec) return std::unexpected(std::move(rec).error());
  return runRecord{.chats = valid(rec->chats), .runs = valid(rec->runs)};
}

base::Status writeRunRecord(const std::string& path, const runRecord& record) {
  if (auto st = fsx::MkdirAll(parentOf(path), 0700); !st) return st;
  const recordFile out{.chats = {record.chats.begin(), record.chats.end()},
                       .runs = {record.runs.begin(), record.runs.end()}};
  return fsx::WriteFileAtomic(path, json::Encode(out), 0600, path + ".tmp");
}

}  // namespace pelmora::appchat
