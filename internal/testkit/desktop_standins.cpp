#include "internal/testkit/desktop_standins.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"

#ifndef PELMORA_STANDIN_DESKTOP
#error "PELMORA_STANDIN_DESKTOP must name the built stand-in automation engine"
#endif

namespace pelmora::testkit {

namespace standin {

std::string DesktopMarkFile(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(kDesktopTool) + ".marks/" + std::string(name);
}

std::string DesktopCallsFile(std::string_view dir) {
  return std::string(dir) + "/" + std::string(kDesktopTool) + ".calls.jsonl";
}

}  // namespace standin

std::optional<std::string> DesktopCall::Getenv(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

std::string DesktopEngineProgram() { return PELMORA_STANDIN_DESKTOP; }

struct DesktopStandIns::Env {
  explicit Env(const std::string& dir) : var("PELMORA_STANDIN_DIR", dir) {}
  ScopedEnv var;
};

DesktopStandIns::DesktopStandIns(std::string dir, bool export_env) : dir_(std::move(dir)) {
  MakeDir(dir_, 0755);
  if (export_env) env_ = std::make_unique<Env>(dir_);
}

DesktopStandIns::~DesktopStandIns() = default;

std::string DesktopStandIns::EnvEntry() const { return "PELMORA_STANDIN_DIR=" + dir_; }

void DesktopStandIns::Answer(const DesktopAnswer& answer) const {
  standin::AppendLine(standin::AnswersFile(dir_, standin::kDesktopTool),
                      base::json::Encode(answer, {.escape_html = false}));
}

void DesktopStandIns::Mark(std::string_view name) const {
  std::string path = standin::DesktopMarkFile(dir_, name);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  WriteText(path, "", 0644);
}

void DesktopStandIns::Unmark(std::string_view name) const {
  std::error_code ec;
  std::filesystem::remove(standin::DesktopMarkFile(dir_, name), ec);
}

std::vector<DesktopCall> DesktopStandIns::Calls() const {
  std::vector<DesktopCall> calls;
  std::string text = standin::ReadAppended(standin::DesktopCallsFile(dir_));
  std::map<pid_t, size_t> byPid;
  for (const auto& line : Lines(text)) {
    auto rec = base::json::Decode<DesktopRecord>(line);
    if (!rec) throw std::runtime_error("stand-in calls: " + rec.error().Text());
    if (rec->args) {
      byPid[rec->pid] = calls.size();
      calls.push_back({.pid = rec->pid, .args = *rec->args, .dir = rec->dir, .env = rec->env});
    } else if (rec->line) {
      auto it = byPid.find(rec->pid);
      if (it != byPid.end()) calls[it->second].lines.push_back(*rec->line);
    } else if (rec->input_closed) {
      auto it = byPid.find(rec->pid);
      if (it != byPid.end()) calls[it->second].input_closed = true;
    }
  }
  return calls;
}

std::vector<DesktopCall> DesktopStandIns::Calls(const std::vector<std::string>& prefix) const {
  std::vector<DesktopCall> out;
  for (auto& c : Calls()) {
    if (c.args.size() < prefix.size()) continue;
    if (std::equal(prefix.begin(), prefix.end(), c.args.begin())) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pelmora::testkit
