#include "rec/movie_probe.h"

#include <cstdlib>

#include "internal/base/json.h"
#include "internal/proc/proc.h"

namespace pelmora::rec {

namespace {

double number(const base::json::Value& v, std::string_view key) {
  auto m = v.Member(key);
  if (!m) return -1;
  if (auto s = m->String()) return std::strtod(std::string(*s).c_str(), nullptr);
  return m->Number().value_or(-1);
}

}  // namespace

std::optional<MovieProbe> probeMovie(const std::string& path, std::string* error) {
  proc::Spec spec{.path = "/usr/bin/ffprobe",
                  .args = {"-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_name,profile,pix_fmt,width,height,nb_read_frames,"
                           "duration:format=duration:packet=pts_time,flags",
                           "-of", "json", path}};
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto out = proc::Output(spec, opts);
  if (!out) {
    if (error) *error = out.error().Text();
    return std::nullopt;
  }
  auto doc = base::json::Document::Parse(*out);
  if (!doc) {
    if (error) *error = doc.error().Text();
    return std::nullopt;
  }
  const auto root = doc->Root();
  auto streams = root.Member("streams");
  if (!streams || streams->Size() != 1) {
    if (error) *error = "not one stream: " + *out;
    return std::nullopt;
  }
  MovieProbe p;
  streams->ForEachElement([&](size_t, const base::json::Value& s) {
    p.codec = std::string(s.Member("codec_name") ? s.Member("codec_name")->StringOrEmpty() : "");
    p.profile = std::string(s.Member("profile") ? s.Member("profile")->StringOrEmpty() : "");
    p.pix_fmt = std::string(s.Member("pix_fmt") ? s.Member("pix_fmt")->StringOrEmpty() : "");
    p.width = static_cast<int>(number(s, "width"));
    p.height = static_cast<int>(number(s, "height"));
    p.frames = static_cast<int>(number(s, "nb_read_frames"));
    p.stream_duration = number(s, "duration");
  });
  if (auto f = root.Member("format")) p.duration = number(*f, "duration");
  if (auto packets = root.Member("packets")) {
    packets->ForEachElement([&](size_t, const base::json::Value& pkt) {
      const double t = number(pkt, "pts_time");
      p.times.push_back(t);
      auto flags = pkt.Member("flags");
      if (flags && flags->StringOrEmpty().starts_with("K")) p.key_times.push_back(t);
    });
  }
  return p;
}

std::string decodeErrors(const std::string& path) {
  proc::Spec spec{.path = "/usr/bin/ffmpeg",
                  // Frames come at the window's pace, not on a grid of a frame rate: they
                  // keep their own times, or two close ones would collide on ffmpeg's way
                  // out and be reported as if the movie were broken.
                  .args = {"-nostdin", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                           "-enc_time_base", "-1", "-f", "null", "-"}};
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto r = proc::Run(spec, opts);
  if (!r) return r.error().Text();
  if (!r->status.Success()) return r->status.Text() + ": " + r->err;
  return r->err;
}

}  // namespace pelmora::rec
