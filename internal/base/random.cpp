#include "internal/base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/base/base64.h"

namespace pelmora::base {

Status RandomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int count; fill larger spans in pieces.
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Fail("secure random generator failed");
    }
    out = out.subspan(n);
  }
  return {};
}

std::string NewID() {
  unsigned char bytes[16];
  if (!RandomBytes(bytes)) {
    std::fputs("pelmora: secure random generator failed\n", stderr);
    std::abort();
  }
  return base64::EncodeRawURL(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace pelmora::base
