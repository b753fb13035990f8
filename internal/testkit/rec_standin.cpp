#include "internal/testkit/rec_standin.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/testkit/files.h"

namespace pelmora::testkit {

namespace json = base::json;

RecStandIn::RecStandIn(std::string dir) : engines_(std::move(dir), false) {}

std::string RecStandIn::Install(const std::string& folder) {
  return InstallEngine(folder, "pelmora-rec");
}

std::string RecStandIn::EnvEntry() const { return "PELMORA_STANDIN_DIR=" + engines_.dir(); }

void RecStandIn::Play(const RecScenario& s) const {
  EngineAnswer a{.contains = s.contains,
                 .times = s.times,
                 .ignore_sigint = s.ignore_sigint,
                 .on_sigint = s.on_sigint,
                 .lines = s.lines,
                 .hang = s.hang,
                 .exit_code = s.exit_code};
  engines_.Answer("pelmora-rec", a);
}

std::vector<EngineCall> RecStandIn::Calls() const { return engines_.Calls("pelmora-rec"); }

bool RecStandIn::WaitForCalls(size_t n) const { return engines_.WaitForCalls("pelmora-rec", n); }

namespace recline {

namespace {

std::string str(std::string_view s) { return json::Encode(std::string(s)); }

}  // namespace

std::string Window(std::string_view title, std::string_view app, int width, int height,
                   int64_t recordFrom, int coveredPct, bool raised) {
  return fmt::format(
      R"({{"covered_pct":{},"event":"window","height":{},"on_screen":true,"raised":{},)"
      R"("record_from":{},"scale":2,"t":{},"width":{},)"
      R"("window":{{"app":{},"h":{},"title":{},"w":{},"x":10,"y":20}}}})",
      coveredPct, height, raised, recordFrom, recordFrom, width, str(app), height / 2, str(title),
      width / 2);
}

std::string RecStarted(int64_t t) { return fmt::format(R"({{"event":"rec_started","t":{}}})", t); }

std::string Stop(int64_t t, std::string_view why) {
  return fmt::format(R"({{"event":"stop","t":{},"why":{}}})", t, str(why));
}

std::string Stats(int64_t complete, int64_t idle, int64_t dropped, double span,
                  double completeFps) {
  return fmt::format(
      R"({{"complete":{},"complete_fps":{},"dropped":{},"event":"stats","idle":{},"span_s":{},)"
      R"("t":1}})",
      complete, completeFps, dropped, idle, span);
}

std::string Saved(int64_t t, std::string_view path, int64_t bytes) {
  return fmt::format(R"({{"bytes":{},"event":"saved","path":{},"t":{}}})", bytes, str(path), t);
}

std::string Error(std::string_view code, std::string_view detail) {
  if (detail.empty()) return fmt::format(R"({{"error":{},"event":"error","t":1}})", str(code));
  return fmt::format(R"({{"detail":{},"error":{},"event":"error","t":1}})", str(detail), str(code));
}

}  // namespace recline
}  // namespace pelmora::testkit
