// Runs the built helper as recording control and a person would.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/proc/proc.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "rec/movie_probe.h"

namespace pelmora::rec {
namespace {

const std::string kUsage =
    "usage: pelmora-rec preflight | windows | record --title <marker> --seconds <s> --out "
    "<file.mp4> [--start-at <epoch ms>] [--raise] [--fps 60] | selftest | selftest-writer "
    "--out <file.mp4> [--size WxH] [--frames N] [--hold-ms N]";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the helper without a display, in `dir` when given.
Ran runRec(std::vector<std::string> args, const std::string& dir = "") {
  proc::Spec spec{.path = PELMORA_REC_PATH, .args = std::move(args)};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spec.dir = dir;
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(120);
  auto r = proc::Run(spec, opts);
  EXPECT_TRUE(r) << base::ErrorText(r);
  if (!r) return {};
  EXPECT_TRUE(r->status.exited) << r->status.Text();
  return {r->status.code, r->out, r->err};
}

// The one line of an answer, parsed.
base::json::Document oneLine(const Ran& r) {
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  auto doc = base::json::Document::Parse(r.out);
  EXPECT_TRUE(doc) << r.out;
  if (!doc) return std::move(*base::json::Document::Parse("{}"));
  return std::move(*doc);
}

std::string text(const base::json::Document& d, std::string_view key) {
  auto v = d.Root().Member(key);
  return v ? std::string(v->StringOrEmpty()) : "<missing>";
}

int64_t integer(const base::json::Document& d, std::string_view key) {
  auto v = d.Root().Member(key);
  return v && v->Int() ? *v->Int() : -999;
}

std::vector<std::string> keys(const base::json::Document& d) {
  std::vector<std::string> out;
  d.Root().ForEachMember(
      [&](std::string_view k, const base::json::Value&) { out.emplace_back(k); });
  return out;
}

std::string errorLine(const std::string& code) {
  return "{\"error\":\"" + code + "\",\"event\":\"error\"}\n";
}

TEST(PelmoraRecTest, AnythingButACommandIsAUsageError) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"--version"}, {"-h"}, {"Preflight"}, {""}, {"selftest-writerx"}}) {
    Ran r = runRec(args);
    EXPECT_EQ(r.code, 64) << testing::PrintToString(args);
    EXPECT_EQ(r.out, errorLine(kUsage)) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
}

TEST(PelmoraRecTest, PreflightReportsTheNineFactsOfItsCaller) {
  Ran r = runRec({"preflight"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  auto d = oneLine(r);
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"accessibility", "arch", "macos", "parent_path", "pid",
                                      "ppid", "responsible_path", "responsible_pid", "screen"}));
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(integer(d, "ppid"), getpid());
  EXPECT_EQ(text(d, "parent_path"), self);
  EXPECT_GT(integer(d, "pid"), 0);
  EXPECT_NE(integer(d, "pid"), getpid());
  EXPECT_EQ(integer(d, "responsible_pid"), -1);
  EXPECT_EQ(text(d, "responsible_path"), "");
  // No display in the environment.
  EXPECT_EQ(text(d, "screen"), "denied");
  EXPECT_EQ(text(d, "accessibility"), "denied");
  EXPECT_EQ(text(d, "arch"), "x86_64");
  EXPECT_TRUE(RE2::FullMatch(text(d, "macos"), R"(\d+\.\d+\.\d+)")) << text(d, "macos");
  // Slashes are escaped on the wire.
  EXPECT_NE(r.out.find("\"parent_path\":\"\\/"), std::string::npos) << r.out;
}

TEST(PelmoraRecTest, SelftestPassesEveryCase) {
  Ran r = runRec({"selftest"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({"arch":"x86_64","cases":[)"
                   R"({"case":"빈 위","got":0,"ok":true},)"
                   R"({"case":"알림 센터 layer 21 전체 화면","got":0,"ok":true},)"
                   R"({"case":"Dock layer 20","got":0,"ok":true},)"
                   R"({"case":"메뉴 막대 layer 24","got":0,"ok":true},)"
                   R"({"case":"같은 자리 더 큰 브라우저 창","got":100,"ok":true},)"
                   R"({"case":"왼쪽 절반","got":50,"ok":true},)"
                   R"({"case":"투명한 창","got":0,"ok":true},)"
                   R"({"case":"알림 센터 + 절반","got":50,"ok":true},)"
                   R"({"case":"1280×800 ×2 그대로","got":"2560x1600","ok":true},)"
                   R"({"case":"홀수는 짝수로","got":"1440x900","ok":true},)"
                   R"({"case":"5K 최대화 5120×2830","got":"4096x2264","ok":true},)"
                   R"({"case":"세로 2000×5000","got":"920x2304","ok":true}],)"
                   R"("event":"selftest","ok":true})"
                   "\n");
}

// Without a display there is no screen capture: both commands say so with the preflight facts.
TEST(PelmoraRecTest, WindowsAndRecordWithoutADisplay) {
  testkit::TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"windows"}, {"record", "--title", "x", "--seconds", "1", "--out", dir.Sub("x.mp4")}}) {
    Ran r = runRec(args);
    EXPECT_EQ(r.code, 4) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    auto d = oneLine(r);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"accessibility", "arch", "error", "event", "macos",
                                                 "parent_path", "pid", "ppid", "responsible_path",
                                                 "responsible_pid", "screen"}))
        << args[0];
    EXPECT_EQ(text(d, "error"), "screen_recording_off");
    EXPECT_EQ(text(d, "screen"), "denied");
    // Nothing was made at the output path.
    EXPECT_FALSE(testkit::PathExists(dir.Sub("x.mp4")));
  }
  // The command line is read first.
  Ran r = runRec({"record", "--title", "x", "--seconds", "0", "--out", dir.Sub("x.mp4")});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.out, errorLine(kUsage));
  r = runRec({"record", "--title", "x", "--seconds", "1", "--out", "o", "--start-at", "soon"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.out, errorLine("bad --start-at"));
}

TEST(PelmoraRecTest, SelftestWriterWritesAMovieFfmpegReadsBack) {
  testkit::TempDir dir;
  // A relative path, and an old file in the way.
  testkit::WriteText(dir.Sub("movie.mp4"), "old");
  Ran r = runRec({"selftest-writer", "--out", "movie.mp4", "--size", "1281x721", "--frames", "90",
                  "--hold-ms", "500"},
                 dir.path());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  auto d = oneLine(r);
  const std::string path = dir.Sub("movie.mp4");
  EXPECT_EQ(keys(d), (std::vector<std::string>{"appended", "arch", "bytes", "dropped", "duration_s",
                                               "event", "height", "path", "width"}));
  EXPECT_EQ(text(d, "event"), "saved");
  EXPECT_EQ(text(d, "path"), path);
  EXPECT_NE(r.out.find("\"path\":\"\\/"), std::string::npos) << r.out;
  EXPECT_EQ(integer(d, "width"), 1280);
  EXPECT_EQ(integer(d, "height"), 720);
  const int64_t appended = integer(d, "appended");
  EXPECT_EQ(appended + integer(d, "dropped"), 90);
  EXPECT_EQ(integer(d, "bytes"), static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(text(d, "arch"), "x86_64");

  std::string err;
  auto p = probeMovie(path, &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->codec, "h264");
  EXPECT_EQ(p->profile, "High");
  EXPECT_EQ(p->pix_fmt, "yuv420p");
  EXPECT_EQ(p->width, 1280);
  EXPECT_EQ(p->height, 720);
  // The last picture is held by stretching its sample to the end: no frame is added.
  EXPECT_EQ(p->frames, appended);
  const double want = 89 / 60.0 + 0.5;
  EXPECT_NEAR(p->duration, want, 1 / 60.0);
  auto duration = d.Root().Member("duration_s")->Number();
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, p->duration, 0.0005);
  EXPECT_EQ(decodeErrors(path), "");
}

TEST(PelmoraRecTest, SelftestWriterDefaultsAndSizeValues) {
  testkit::TempDir dir;
  const std::string out = dir.Sub("a.mp4");
  Ran r = runRec({"selftest-writer", "--out", out, "--size", "1920xabcx1081", "--frames", "3"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto d = oneLine(r);
  EXPECT_EQ(integer(d, "width"), 1920);
  EXPECT_EQ(integer(d, "height"), 1080);
  EXPECT_EQ(integer(d, "appended") + integer(d, "dropped"), 3);

  // Without --size, --frames and --hold-ms: 3840 x 2400, 120 frames, no hold frame.
  Ran full = runRec({"selftest-writer", "--out", out});
  ASSERT_EQ(full.code, 0) << full.out;
  auto f = oneLine(full);
  EXPECT_EQ(integer(f, "width"), 3840);
  EXPECT_EQ(integer(f, "height"), 2400);
  EXPECT_EQ(integer(f, "appended") + integer(f, "dropped"), 120);
  auto p = probeMovie(out);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frames, integer(f, "appended"));
  EXPECT_EQ(decodeErrors(out), "");
}

TEST(PelmoraRecTest, SelftestWriterFailures) {
  testkit::TempDir dir;
  const std::string out = dir.Sub("f.mp4");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {{"selftest-writer"}, 64, errorLine(kUsage)},
      {{"selftest-writer", "--size", "64x64"}, 64, errorLine(kUsage)},
      {{"selftest-writer", "--frames", "2", "--out"}, 64, errorLine(kUsage)},
      {{"selftest-writer", "--out", out, "--size", "1920"}, 64, errorLine("bad --size")},
      {{"selftest-writer", "--out", out, "--size", "1920x1080x2"}, 64, errorLine("bad --size")},
      {{"selftest-writer", "--out", out, "--size", "1x64"}, 64, errorLine("bad --size")},
      {{"selftest-writer", "--out", out, "--size", "-64x64"}, 64, errorLine("bad --size")},
      {{"selftest-writer", "--out", out, "--size", "64x64", "--frames", "0"},
       1,
       R"({"detail":"no frames","error":"write_failed","event":"error"})"
       "\n"},
      {{"selftest-writer", "--out", out, "--size", "64x64", "--frames", "-5"},
       1,
       R"({"detail":"no frames","error":"write_failed","event":"error"})"
       "\n"},
      {{"selftest-writer", "--out", out, "--size", "16386x64", "--frames", "1"},
       1,
       R"({"detail":"writer cannot add input","error":"writer_error","event":"error"})"
       "\n"},
      {{"selftest-writer", "--out", dir.Sub("no/such/dir.mp4"), "--size", "64x64"},
       1,
       R"({"detail":"No such file or directory","error":"writer_error","event":"error"})"
       "\n"},
  };
  for (const auto& c : cases) {
    Ran r = runRec(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.line) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testkit::PathExists(out)) << testing::PrintToString(c.args);
  }
}

// The output path is cleared only of a file or a link: a mistyped --out naming a folder leaves
// the folder and everything in it, and the writer reports the path as taken.
TEST(PelmoraRecTest, SelftestWriterNeverRemovesAFolderAndNeverFollowsALink) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("Movies/keep.mp4"), "precious");
  Ran r = runRec({"selftest-writer", "--out", dir.Sub("Movies"), "--size", "64x64"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"detail":"File exists","error":"writer_error","event":"error"})"
                   "\n");
  EXPECT_EQ(testkit::ReadText(dir.Sub("Movies/keep.mp4")), "precious");

  testkit::MakeSymlink(dir.Sub("Movies/keep.mp4"), dir.Sub("link.mp4"));
  Ran l =
      runRec({"selftest-writer", "--out", dir.Sub("link.mp4"), "--size", "64x64", "--frames", "2"});
  EXPECT_EQ(l.code, 0) << l.out;
  EXPECT_EQ(testkit::ReadText(dir.Sub("Movies/keep.mp4")), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Sub("link.mp4")));
  auto p = probeMovie(dir.Sub("link.mp4"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frames, 2);
  EXPECT_EQ(decodeErrors(dir.Sub("link.mp4")), "");
}

}  // namespace
}  // namespace pelmora::rec
