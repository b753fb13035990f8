#include "internal/testkit/engine_standins.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/wait.h"

#ifndef PELMORA_STANDIN_ENGINE
#error "PELMORA_STANDIN_ENGINE must name the built stand-in engine"
#endif

namespace pelmora::testkit {

namespace standin {

bool Matches(const EngineAnswer& a, const std::vector<std::string>& args) {
  if (a.args && *a.args != args) return false;
  if (a.prefix.size() > args.size()) return false;
  for (size_t i = 0; i < a.prefix.size(); ++i) {
    if (a.prefix[i] != args[i]) return false;
  }
  if (!a.contains.empty()) {
    bool found = false;
    for (const auto& arg : args) found = found || arg.find(a.contains) != std::string::npos;
    if (!found) return false;
  }
  return true;
}

std::string InFolder(const std::string& dir, const std::string& path) {
  if (path.starts_with('/')) return path;
  return dir + "/" + path;
}

bool FilesAllow(const EngineAnswer& a, const std::string& dir) {
  if (!a.if_file.empty() && !PathExists(InFolder(dir, a.if_file))) return false;
  if (!a.unless_file.empty() && PathExists(InFolder(dir, a.unless_file))) return false;
  return true;
}

}  // namespace standin

std::optional<std::string> EngineCall::Getenv(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

std::string EngineProgram() { return PELMORA_STANDIN_ENGINE; }

std::string InstallEngine(const std::string& folder, std::string_view name) {
  MakeDir(folder, 0755);
  std::string link = folder + "/" + std::string(name);
  MakeSymlink(EngineProgram(), link);
  return link;
}

struct EngineStandIns::Env {
  explicit Env(const std::string& dir) : var("PELMORA_STANDIN_DIR", dir) {}
  ScopedEnv var;
};

EngineStandIns::EngineStandIns(std::string dir, bool export_env) : dir_(std::move(dir)) {
  MakeDir(dir_, 0755);
  if (export_env) env_ = std::make_unique<Env>(dir_);
}

EngineStandIns::~EngineStandIns() = default;

void EngineStandIns::Answer(std::string_view tool, const EngineAnswer& answer) const {
  standin::AppendLine(standin::AnswersFile(dir_, tool),
                      base::json::Encode(answer, standin::kJsonOptions));
}

std::vector<EngineCall> EngineStandIns::Calls(std::string_view tool) const {
  std::vector<EngineCall> calls;
  std::string text = standin::ReadAppended(dir_ + "/" + std::string(standin::kCallsFile));
  for (const auto& line : Lines(text)) {
    auto call = base::json::Decode<EngineCall>(line);
    if (!call) throw std::runtime_error("stand-in calls: " + call.error().Text() + ": " + line);
    if (call->tool != tool) continue;
    if (!call->input_file.empty()) {
      std::string file = dir_ + "/" + call->input_file;
      // The end mark is made after the last byte was written: look at it first.
      call->input_closed = PathExists(file + ".end");
      call->input = ReadText(file).value_or("");
    }
    calls.push_back(*std::move(call));
  }
  return calls;
}

bool EngineStandIns::WaitForCalls(std::string_view tool, size_t n,
                                  std::chrono::milliseconds limit) const {
  return Eventually([&] { return Calls(tool).size() >= n; }, limit);
}

std::vector<pid_t> EngineStandIns::Grandchildren() const {
  return PidLines(standin::ReadAppended(dir_ + "/" + std::string(standin::kGrandchildrenFile)));
}

}  // namespace pelmora::testkit
