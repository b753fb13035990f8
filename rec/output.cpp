#include "rec/output.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "internal/base/json.h"

namespace pelmora::rec {

namespace {

// False when the value has no JSON form.
bool write(base::json::Writer& w, const Json& value) {
  switch (value.kind()) {
    case Json::Kind::kBool:
      w.Bool(value.boolean());
      return true;
    case Json::Kind::kInt:
      w.Int(value.integer());
      return true;
    case Json::Kind::kNumber:
      if (!std::isfinite(value.number())) return false;
      w.Double(value.number());
      return true;
    case Json::Kind::kText:
      w.String(value.text());
      return true;
    case Json::Kind::kList:
      w.BeginArray();
      for (const auto& e : value.list()) {
        if (!write(w, e)) return false;
      }
      w.EndArray();
      return true;
    case Json::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, e] : value.object()) {
        w.Key(k);
        if (!write(w, e)) return false;
      }
      w.EndObject();
      return true;
  }
  return false;
}

// Lines are written whole: a line longer than a pipe's atomic size may need several writes,
// and no other line may come between them.
std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::string> EncodeLine(const Json::Object& object) {
  std::string out;
  base::json::Writer w(out, base::json::kRecorderOptions);
  if (!write(w, Json(object))) return std::nullopt;
  return out;
}

void emit(const Json::Object& object) {
  auto line = EncodeLine(object);
  if (!line) return;
  line->push_back('\n');
  std::lock_guard lk(outputMutex());
  // Nothing ever goes through stdio's buffer, but a caller that printed there must not see its
  // text come after ours.
  std::fflush(stdout);
  const char* p = line->data();
  size_t left = line->size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void die(int code, std::string_view error, Json::Object extra) {
  extra.insert_or_assign("event", Json("error"));
  extra.insert_or_assign("error", Json(error));
  emit(extra);
  std::fflush(stdout);
  // Other threads (the command's task, the encoder) may still run: end without destructors.
  ::_exit(code);
}

int64_t nowMs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace pelmora::rec
