#pragma once

#include <map>
#include <string>

#include "internal/base/json.h"

namespace pelmora::terminal {

// A terminal call's arguments.
struct Args {
  std::string action;
  std::string command;
  std::string cwd;
  int64_t timeout_s = 0;
  bool background = false;
  std::string job;
  std::string source;
  std::string conn;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("action", &Args::action), base::json::F("command", &Args::command),
      base::json::F("cwd", &Args::cwd), base::json::F("timeout_s", &Args::timeout_s),
      base::json::F("background", &Args::background), base::json::F("job", &Args::job),
      base::json::F("source", &Args::source), base::json::F("conn", &Args::conn));
};

// A terminal call's answer. Written as {"ok":true,"data":{...}} (data never null, its members
// in ascending order) or {"ok":false,"error":"...","message":"..."} (message when not empty).
struct Result {
  bool OK = false;
  std::string Error;
  std::string Message;
  std::map<std::string, base::json::Raw> Data;  // each value as JSON text
};

inline Result failure(std::string code, std::string message) {
  return Result{.Error = std::move(code), .Message = std::move(message)};
}

}  // namespace pelmora::terminal

namespace pelmora::base::json {

template <>
struct Codec<terminal::Result> {
  static void Write(Writer& w, const terminal::Result& v);
  static Status Read(const Value& v, terminal::Result& out);
};

}  // namespace pelmora::base::json
