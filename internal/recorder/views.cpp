#include <string>

#include "internal/base/text.h"
#include "internal/recorder/job.h"

namespace pelmora::recorder {

std::string cut(std::string_view s, size_t n) { return std::string(base::text::CutBytes(s, n)); }

json::Raw rawString(std::string_view s) {
  json::Raw r;
  json::Writer(r.text).String(s);
  return r;
}

json::Raw rawInt(int64_t v) { return json::Raw{std::to_string(v)}; }

json::Raw rawBool(bool v) { return json::Raw{v ? "true" : "false"}; }

std::string errText(std::string_view code, std::string_view message, const detailMap& extra) {
  detailMap m = extra;
  m["error"] = rawString(code);
  if (!message.empty()) m["message"] = rawString(message);
  return json::Encode(m);
}

namespace {

// The members both views begin with.
void head(json::Writer& w, const job& j) {
  w.Key("id");
  w.String(j.id);
  w.Key("state");
  w.String(j.state);
  w.Key("file");
  w.String(j.file);
  w.Key("seconds");
  w.Double(j.seconds);
  w.Key("start_at");
  if (j.startAt != 0) {
    w.Int(j.startAt);
  } else {
    w.Null();
  }
}

void intIfSet(json::Writer& w, std::string_view key, int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}

template <class T>
void optional(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  json::Write(w, *v);
}

}  // namespace

std::string startView(const job& j) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  head(w, j);
  w.Key("record_from");
  w.Int(j.recordFrom);
  if (j.window) {
    w.Key("window");
    json::Write(w, *j.window);
  }
  intIfSet(w, "width", j.width);
  intIfSet(w, "height", j.height);
  optional(w, "covered_pct", j.covered);
  w.Key("raised");
  w.Bool(j.raised);
  w.EndObject();
  return out;
}

std::string statusView(const job& j) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  head(w, j);
  intIfSet(w, "width", j.width);
  intIfSet(w, "height", j.height);
  intIfSet(w, "started_at", j.startedAt);
  intIfSet(w, "ended_at", j.endedAt);
  intIfSet(w, "bytes", j.bytes);
  optional(w, "video_seconds", j.stats.span_s);
  optional(w, "fps", j.stats.complete_fps);
  optional(w, "frames", j.stats.complete);
  optional(w, "idle", j.stats.idle);
  optional(w, "dropped", j.stats.dropped);
  if (j.state == "failed" || j.state == "stopped") {
    if (!j.errCode.empty()) {
      w.Key("error");
      w.String(j.errCode);
    }
    if (j.detail && !j.detail->empty()) {
      w.Key("detail");
      json::Write(w, *j.detail);
    }
  }
  w.EndObject();
  return out;
}

}  // namespace pelmora::recorder
