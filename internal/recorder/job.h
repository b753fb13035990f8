#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/proc/proc.h"

// The facts of one recording and the pieces that read, keep and show them.
namespace pelmora::recorder {

namespace json = base::json;

// Facts about a failure: name -> encoded JSON value, written in the order of the names.
using detailMap = std::map<std::string, json::Raw>;

// The helper's frame statistics; each may be absent.
struct helperStats {
  std::optional<int64_t> complete;
  std::optional<int64_t> idle;
  std::optional<int64_t> dropped;
  std::optional<double> span_s;
  std::optional<double> complete_fps;
};

// The recorded window as the helper described it.
struct windowView {
  std::string title;
  std::string app;
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::F("title", &windowView::title), json::F("app", &windowView::app),
                      json::F("x", &windowView::x), json::F("y", &windowView::y),
                      json::F("w", &windowView::w), json::F("h", &windowView::h));
};

// One window of a `window_not_unique` line.
struct listedWindow {
  std::string title;
  std::string app;

  static constexpr auto kJsonFields =
      std::make_tuple(json::F("title", &listedWindow::title), json::F("app", &listedWindow::app));
};

// One line of the helper, as read; members a line lacks stay empty.
struct event {
  std::string event;
  std::string error;
  int64_t t = 0;
  int64_t width = 0;
  int64_t height = 0;
  json::Raw window;
  std::optional<int64_t> covered_pct;
  std::optional<bool> on_screen;
  bool raised = false;
  int64_t record_from = 0;
  std::string path;
  int64_t bytes = 0;
  std::optional<int64_t> count;
  std::string detail;
  std::vector<listedWindow> windows;
  std::optional<int64_t> complete;
  std::optional<int64_t> idle;
  std::optional<int64_t> dropped;
  std::optional<double> span_s;
  std::optional<double> complete_fps;

  static constexpr auto kJsonFields = std::make_tuple(
      json::F("event", &event::event), json::F("error", &event::error), json::F("t", &event::t),
      json::F("width", &event::width), json::F("height", &event::height),
      json::F("window", &event::window), json::F("covered_pct", &event::covered_pct),
      json::F("on_screen", &event::on_screen), json::F("raised", &event::raised),
      json::F("record_from", &event::record_from), json::F("path", &event::path),
      json::F("bytes", &event::bytes), json::F("count", &event::count),
      json::F("detail", &event::detail), json::F("windows", &event::windows),
      json::F("complete", &event::complete), json::F("idle", &event::idle),
      json::F("dropped", &event::dropped), json::F("span_s", &event::span_s),
      json::F("complete_fps", &event::complete_fps));
};

// Keeps the last `max` bytes written to it.
class tail {
 public:
  explicit tail(size_t max) : max_(max) {}
  void Write(std::string_view data);
  // What it holds, trimmed of surrounding white space.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;
};

// One recording. Its facts are read and written only under the recorder's lock; `cmd` under
// `cmu`; the signals and the tail from any task.
struct job {
  std::string id;
  std::string file;
  double seconds = 0;
  int64_t startAt = 0;
  int64_t recordFrom = 0;
  std::string state;
  std::optional<windowView> window;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<int64_t> covered;
  bool raised = false;
  int64_t startedAt = 0;
  int64_t endedAt = 0;
  int64_t bytes = 0;
  helperStats stats;
  std::string errCode;
  std::optional<detailMap> detail;
  bool halted = false;

  std::mutex cmu;
  // Guarded by cmu. Released once the helper has been reaped: a kept recording holds no
  // process record and no pipe.
  std::shared_ptr<proc::Child> cmd;

  base::Latch armed;  // the helper reported the window, or the job ended
  base::Latch done;   // the job ended and its facts are final
  tail stderrTail{2048};

  // SIGINT to the helper; nothing while none is stored (before its start, after its end).
  void interrupt();
  // SIGKILL to the helper; nothing while none is stored.
  void kill();
};

// --- texts and views (views.cpp) ----------------------------------------------------------------

// `s` cut to at most n bytes without splitting a character.
std::string cut(std::string_view s, size_t n);
// A JSON value's text, written by the application's writer.
json::Raw rawString(std::string_view s);
json::Raw rawInt(int64_t v);
json::Raw rawBool(bool v);

// The error object: `error`, `message` (when not empty) and the extra members, in the order of
// their names.
std::string errText(std::string_view code, std::string_view message, const detailMap& extra = {});
// The answer of a successful start, and of status and stop (read under the recorder's lock).
std::string startView(const job& j);
std::string statusView(const job& j);

// --- the helper's lines (events.cpp)
// --------------------------------------------------------------

// The facts of an error line; none when there are none.
std::optional<detailMap> errDetail(const event& e);
// Applies one decoded line to the job (under the recorder's lock); answers true when the line
// reported the window, so the caller fires `armed` after letting go of the lock.
bool apply(job& j, const event& e);
// The error code named after an exit code.
std::string_view exitName(int code);

// --- ids and file names (names.cpp) --------------------------------------------------------------

// "rec-", the time in epoch milliseconds in base 36, then 4 random hexadecimal digits.
std::string newID(int64_t nowMs);
// The first free recording path in `dir` for the local time `now`, leaving out `taken`;
// empty when every name up to the number 999 is in use.
std::string freeName(const std::string& dir, std::chrono::system_clock::time_point now,
                     const std::vector<std::string>& taken);

}  // namespace pelmora::recorder
