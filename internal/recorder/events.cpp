#include <csignal>

#include "internal/base/text.h"
#include "internal/recorder/job.h"

namespace pelmora::recorder {

void tail::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  buf_.append(data);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string tail::Text() const {
  std::lock_guard lk(mu_);
  // The kept bytes may begin inside a character.
  return std::string(base::text::TrimSpace(base::text::DropLeadingContinuation(buf_)));
}

void job::interrupt() {
  std::lock_guard lk(cmu);
  if (cmd) cmd->Signal(SIGINT);
}

void job::kill() {
  std::lock_guard lk(cmu);
  if (cmd) cmd->Signal(SIGKILL);
}

std::optional<detailMap> errDetail(const event& e) {
  detailMap d;
  if (e.count) d["count"] = rawInt(*e.count);
  if (e.covered_pct) d["covered_pct"] = rawInt(*e.covered_pct);
  if (e.on_screen) d["on_screen"] = rawBool(*e.on_screen);
  if (e.error == "window_hidden") d["raised"] = rawBool(e.raised);
  if (!e.detail.empty()) d["detail"] = rawString(cut(e.detail, 300));
  if (!e.windows.empty()) {
    std::vector<detailMap> list;
    for (size_t i = 0; i < e.windows.size() && i < 5; ++i) {
      list.push_back({{"title", rawString(cut(e.windows[i].title, 200))},
                      {"app", rawString(cut(e.windows[i].app, 100))}});
    }
    d["windows"] = json::Raw{json::Encode(list)};
  }
  if (d.empty()) return std::nullopt;
  return d;
}

bool apply(job& j, const event& e) {
  if (e.event == "window") {
    j.width = e.width;
    j.height = e.height;
    j.raised = e.raised;
    j.covered = e.covered_pct;
    j.recordFrom = e.record_from;
    if (!e.window.empty()) {
      if (auto w = json::Decode<windowView>(e.window.text)) {
        w->title = cut(w->title, 200);
        w->app = cut(w->app, 100);
        j.window = *std::move(w);
      }
    }
    return true;
  }
  if (e.event == "rec_started") {
    j.state = "recording";
    j.startedAt = e.t;
  } else if (e.event == "stop") {
    j.endedAt = e.t;
  } else if (e.event == "stats") {
    j.stats = helperStats{.complete = e.complete,
                          .idle = e.idle,
                          .dropped = e.dropped,
                          .span_s = e.span_s,
                          .complete_fps = e.complete_fps};
  } else if (e.event == "saved") {
    j.bytes = e.bytes;
    if (e.t > 0) j.endedAt = e.t;
  } else if (e.event == "error") {
    j.errCode = e.error;
    j.detail = errDetail(e);
  }
  return false;
}

std::string_view exitName(int code) {
  switch (code) {
    case 2:
      return "window_not_found";
    case 3:
      return "finish_timeout";
    case 4:
      return "screen_recording_off";
    case 5:
      return "window_hidden";
    default:
      return "record_failed";
  }
}

}  // namespace pelmora::recorder
