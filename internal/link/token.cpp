#include "internal/link/token.h"

#include <string_view>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"

namespace pelmora::link {

namespace {

constexpr std::string_view kTokenFile = "app-token";
constexpr std::string_view kTokenTmp = "app-token.tmp";
// Tokens are short; a file this large is not one and reads as no token.
constexpr size_t kMaxTokenFile = 64 << 10;

}  // namespace

base::Status SaveToken(const std::string& dir, const std::string& token) {
  if (auto st = fsx::MkdirAll(dir, 0700); !st) return st;
  return fsx::WriteFileAtomic(fsx::Join(dir, kTokenFile), token + "\n", 0600,
                              fsx::Join(dir, kTokenTmp));
}

std::string LoadToken(const std::string& dir) {
  auto text = fsx::ReadFile(fsx::Join(dir, kTokenFile), kMaxTokenFile);
  if (!text) return {};
  return std::string(base::text::TrimSpace(*text));
}

bool TokenGone(const std::string& dir) {
  auto exists = fsx::Exists(fsx::Join(dir, kTokenFile));
  return exists.has_value() && !*exists;
}

base::Status ClearToken(const std::string& dir) {
  auto st = fsx::Remove(fsx::Join(dir, kTokenFile));
  if (!st && st.error().Is(fsx::kNotExist)) return {};
  return st;
}

}  // namespace pelmora::link
