#include "internal/base/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace pelmora::base {
namespace {

// Sets TZ for one scope and puts the old value back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimestampTest, LocalTimeWithItsOffset) {
  // 2026-01-01T00:00:00Z plus 59.9 s: parts of a second are dropped.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
                  std::chrono::milliseconds(59'900);
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC", "2026-01-01T00:00:59Z"},
      {"Asia/Seoul", "2026-01-01T09:00:59+09:00"},
      {"America/St_Johns", "2025-12-31T20:30:59-03:30"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(LocalTimestamp(at), c.want) << c.zone;
  }
}

}  // namespace
}  // namespace pelmora::base
