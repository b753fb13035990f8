// The window settings file `window.json` as the window part reads it, and its read-modify-write:
// whatever the file held, a member set afterwards is read back, the file stays one JSON object,
// and every other member of a file that read keeps its exact text.

#include <map>
#include <mutex>
#include <string>

#include "cmd/pelmora-app/window/winfile.h"
#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

using namespace pelmora;
namespace json = base::json;

namespace {

// The members of a text that reads as an object, by their exact text; the last of duplicates.
std::optional<std::map<std::string, std::string>> MembersOf(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  std::map<std::string, std::string> members;
  doc->Root().VisitMembers(&members, true, [](void* m, std::string_view k, const json::Value& v) {
    (*static_cast<std::map<std::string, std::string>*>(m))[std::string(k)] = v.Text();
  });
  return members;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz::ScratchDir();
  const std::string_view text = fuzz::Text(data, size);
  fuzz::WriteOrDie(cmd::windowFile(dir), text);
  (void)cmd::savedZoom(dir);
  (void)cmd::savedTheme(dir);
  (void)cmd::savedMember(dir, "models");
  (void)cmd::chatHead(dir, [] { return std::vector<std::string>{"codex"}; });

  auto before = MembersOf(text);
  std::mutex mu;
  if (!cmd::setTheme(mu, dir, "dark")) fuzz::Broken("the theme cannot be saved");
  auto file = fsx::ReadFile(cmd::windowFile(dir), size_t{1} << 30);
  if (!file) fuzz::Broken("the saved file cannot be read");
  auto after = MembersOf(*file);
  if (!after) fuzz::Broken("the saved file is no JSON object", *file);
  if (cmd::savedTheme(dir) != "dark") fuzz::Broken("the saved theme does not read back", *file);
  if (before && text.size() < (size_t{1} << 20)) {
    (*before)["theme"] = R"("dark")";
    if (*after != *before) fuzz::Broken("the other members changed", *file);
  }
  return 0;
}
