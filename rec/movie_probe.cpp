#include "rec/movie_probe.h"

#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/json.h"
#include "internal/proc/proc.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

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
                           "duration:format=duration,start_time:packet=pts_time,flags",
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
  if (auto f = root.Member("format")) {
    p.duration = number(*f, "duration");
    p.start_time = number(*f, "start_time");
  }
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
                  .args = {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}};
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto r = proc::Run(spec, opts);
  if (!r) return r.error().Text();
  if (!r->status.Success()) return r->status.Text() + ": " + r->err;
  return r->err;
}

int64_t copyWholeBoxes(const std::string& path, const std::string& to) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
      v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  size_t whole = 0;
  while (whole + 8 <= bytes.size()) {
    uint64_t size = be(whole, 4);
    if (size == 1) {
      if (whole + 16 > bytes.size()) break;
      size = be(whole + 8, 8);
    } else if (size == 0) {
      size = bytes.size() - whole;  // the box runs to the end of the file
    }
    if (size < 8 || size > bytes.size() - whole) break;
    whole += size;
  }
  testkit::WriteText(to, bytes.substr(0, whole));
  return static_cast<int64_t>(whole);
}

std::optional<std::string> browserDuration(const std::string& path, std::string* error) {
  testkit::TempDir dir;
  std::filesystem::copy_file(path, dir.Sub("movie.mp4"));
  testkit::WriteText(dir.Sub("page.html"),
                     "<!doctype html><pre id=out></pre><video id=v preload=metadata muted "
                     "src=movie.mp4></video><script>"
                     "v.onloadedmetadata=()=>{out.textContent='duration '+v.duration};"
                     "v.onerror=()=>{out.textContent='error '+(v.error&&v.error.code)};"
                     "</script>");
  proc::Spec spec{
      .path = "/usr/bin/chromium",
      .args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + dir.Sub("profile"), "--virtual-time-budget=10000", "--dump-dom",
               "file://" + dir.Sub("page.html")}};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path()};
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(90);
  auto r = proc::Run(spec, opts);
  if (!r) {
    if (error) *error = r.error().Text();
    return std::nullopt;
  }
  std::string answer;
  if (RE2::PartialMatch(r->out, R"re(<pre id="out">(?:duration )?([^<]+)</pre>)re", &answer)) {
    return answer;
  }
  if (error) *error = r->status.Text() + ": " + r->out + r->err;
  return std::nullopt;
}

}  // namespace pelmora::rec
