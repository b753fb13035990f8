#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// The window settings file `window.json` of the app folder and the zoom arithmetic that goes
// with it. Everything here works on a folder and plain numbers, so it is shared by the window
// part and the chat side and tested without an application.
namespace pelmora::cmd {

// The zoom steps, smallest first.
inline constexpr double kZoomSteps[] = {0.8, 0.9, 1.0, 1.1, 1.25, 1.5};
// The window's size at zoom 1: first size and smallest size.
inline constexpr int kWinWidth = 960;
inline constexpr int kWinHeight = 680;
inline constexpr int kWinMinWidth = 720;
inline constexpr int kWinMinHeight = 520;

struct winSize {
  int w = 0;
  int h = 0;
  bool operator==(const winSize&) const = default;
};

// The window's smallest size at zoom z. The small subtraction keeps rounding from adding a
// pixel (720 * 1.1 is 792.0000000000001).
winSize zoomMin(double z);
// A saved factor snapped to a step: 1 when it is 0, not finite or not above 0; otherwise the
// nearest step, the smaller one on a tie.
double zoomSnap(double saved);
// One zoom step (-1, 0 or +1) from the current factor; 0 gives 1.
double zoomStep(int step, double current);
// The largest step not above z that fits the work area, 1 when none does; a factor at or below
// 1, or an unknown area, stays as it is.
double zoomFit(int areaW, int areaH, double z);
// The shortest decimal text that reads back as z ("0.8", "1", "1.25").
std::string zoomText(double z);

// The path of window.json in the app folder.
std::string windowFile(const std::string& dir);

// Sets one member of window.json to a JSON value, keeping every other member as it stands
// (members written in ascending order of name). `mu` is the application's window-file lock,
// held from reading to writing so that writers never lose each other's members. The file is
// replaced whole (0600), so a reader or a crash never meets a half-written file; the folder is
// made 0700 when missing.
base::Status saveWindow(std::mutex& mu, const std::string& dir, std::string_view name,
                        std::string_view json);
// saveWindow for a caller that holds the window-file lock across its own read of the file.
base::Status saveWindowLocked(const std::string& dir, std::string_view name, std::string_view json);

// Readers: each reads the file afresh, without the lock; a missing file, one that is not an
// object, or a member of the wrong type counts as absent.
double savedZoom(const std::string& dir);        // snapped; 1 when absent
std::string savedTheme(const std::string& dir);  // as stored; "" when absent
std::string savedHead(const std::string& dir);   // as stored; "" when absent
// The raw JSON text of a member, "" when absent (the chat side's `models`).
std::string savedMember(const std::string& dir, std::string_view name);
// A log line naming the file when it is there but cannot be read as one JSON object (its
// choices then count as unset until the next save replaces it); nullopt when it reads, or is
// missing.
std::optional<std::string> windowFileTrouble(const std::string& dir);

// Whether the id is one of the engines' (claude, codex).
bool isEngineID(std::string_view id);
// Themes and chat heads the window accepts.
bool knownTheme(std::string_view theme);
bool knownHead(std::string_view head);
// Saves the theme; anything but light, dark and system fails with "모르는 밝기" and writes
// nothing.
base::Status setTheme(std::mutex& mu, const std::string& dir, std::string_view theme);
// Saves the chat head; anything but pelmora and the engine ids fails with the chat manager's
// `bad` and writes nothing.
base::Status setChatHead(std::mutex& mu, const std::string& dir, std::string_view head);
// The chat head to show: the saved one when known; else, when `chatEngines` is set and answers
// the engines of the chats newest first, the newest chat's engine (`claude` when that is no
// engine id); with no chat side or no chat `pelmora`.
std::string chatHead(const std::string& dir,
                     const std::function<std::vector<std::string>()>& chatEngines);

}  // namespace pelmora::cmd
