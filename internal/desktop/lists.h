#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's app and window listings, with what computer control must not touch left out.
namespace pelmora::desktop {

// Whether an app (a name or a bundle id) is blocked now.
using blockedFn = std::function<bool(std::string_view)>;

// The envelope of a desktop_list_apps answer (a JSON object) written again with the entries of
// data.apps whose name or bundle_id is blocked left out; none when data or apps does not read.
std::optional<std::string> filterApps(std::string_view envelope, const blockedFn& blocked);

// The windows of a desktop_list_windows envelope: `data` as a list of windows, or an object
// whose `windows` is that list. Each window that is an object with a non-empty text `id` is
// entered into `windows` as id -> app_name (blocked ones too). Answers the app name of every
// window, in order; none when the list does not read.
std::optional<std::vector<std::string>> recordWindows(
    std::string_view envelope, std::map<std::string, std::string, std::less<>>& windows);

struct filteredWindows {
  size_t before = 0;  // windows listed
  size_t kept = 0;    // windows left
  std::string text;   // the envelope written again with the windows left
};
// recordWindows, then the envelope with the windows of blocked apps left out; none when the
// list does not read.
std::optional<filteredWindows> filterWindows(
    std::string_view envelope, std::map<std::string, std::string, std::less<>>& windows,
    const blockedFn& blocked);

// `data` of an envelope read as an object with app, app_name and snapshot_id; what is missing
// or not a text counts as empty.
struct answerData {
  std::string app;
  std::string app_name;
  std::string snapshot_id;
  std::string raw;  // the `data` member's JSON text; empty when there is none
};
answerData dataOf(std::string_view envelope);

}  // namespace pelmora::desktop
