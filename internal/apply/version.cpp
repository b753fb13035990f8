#include "internal/apply/version.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace pelmora::apply {
namespace {

// The number a part stands for: a decimal integer with an optional sign, held to the signed
// 64-bit range; anything else is 0.
int64_t partValue(std::string_view p) {
  bool neg = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), mag);
  (void)ptr;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || mag > kMax + (neg ? 1 : 0)) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (neg) return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

// Takes the next "."-separated part off v; answers false when none is left.
bool nextPart(std::string_view& v, bool& done, std::string_view& part) {
  if (done) return false;
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) {
    part = v;
    done = true;
  } else {
    part = v.substr(0, dot);
    v.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  bool aDone = false, bDone = false;
  for (;;) {
    std::string_view pa, pb;
    bool hasA = nextPart(a, aDone, pa);
    bool hasB = nextPart(b, bDone, pb);
    if (!hasA && !hasB) return 0;
    int64_t x = hasA ? partValue(pa) : 0;
    int64_t y = hasB ? partValue(pb) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
}

}  // namespace pelmora::apply
