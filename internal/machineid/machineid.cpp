#include "internal/machineid/machineid.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/proc/proc.h"

namespace pelmora::machineid {
namespace {

namespace text = base::text;

constexpr std::string_view kHashPrefix = "pelmora-app:";
constexpr std::string_view kInstallPrefix = "install:";
constexpr std::string_view kRunPrefix = "run:";
// install-id holds 32 digits; anything far larger was not written by us.
constexpr size_t kMaxInstallID = 64 << 10;

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// 16 secure random bytes as 32 hexadecimal digits, and 4 more for a private temporary name.
struct Fresh {
  std::string id;
  std::string tmp_suffix;
};

Fresh freshID() {
  std::array<unsigned char, 20> bytes{};
  if (!base::RandomBytes(bytes)) {
    // As for every other identifier: nothing sound can continue without the generator.
    std::fputs("pelmora: secure random generator failed\n", stderr);
    std::abort();
  }
  return Fresh{.id = hex(std::span(bytes).first(16)), .tmp_suffix = hex(std::span(bytes).last(4))};
}

// The machine id for a new identifier: kept in install-id when it can be written, else valid
// for this run only. The file is replaced whole so no reader ever takes a half-written
// identifier for the real one; the temporary name is private to this call, so two starts at
// once cannot write into each other's file.
std::string storeNew(const std::string& app_dir, const std::string& path) {
  Fresh fresh = freshID();
  bool stored = false;
  if (!app_dir.empty() && fsx::MkdirAll(app_dir, 0700)) {
    std::string tmp = path + "." + fresh.tmp_suffix + ".tmp";
    stored = fsx::WriteFileAtomic(path, fresh.id, 0600, tmp).has_value();
  }
  return Hash(std::string(stored ? kInstallPrefix : kRunPrefix) + fresh.id);
}

}  // namespace

base::Result<std::string> Read(const consts::SystemTools& tools, base::Duration timeout) {
  proc::Spec spec{
      .path = tools.ioreg,
      .args = {"-rd1", "-c", "IOPlatformExpertDevice"},
      .drain = std::chrono::seconds(1),
  };
  auto out =
      proc::Output(spec, {.timeout = timeout > base::Duration::zero() ? timeout : kDefaultTimeout,
                          .stop_signal = SIGKILL});
  if (!out) return base::Fail(out.error());
  std::string uuid = ParseIoreg(*out);
  if (uuid.empty()) return base::Fail("IOPlatformUUID 없음");
  return uuid;
}

std::string ParseIoreg(std::string_view output) {
  static const LazyRE2 kPattern = {R"re("IOPlatformUUID"\s*=\s*"([^"]+)")re"};
  re2::StringPiece value;
  if (!RE2::PartialMatch(output, *kPattern, &value)) return {};
  return std::string(text::TrimSpace(std::string_view(value)));
}

std::string Hash(std::string_view input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  std::string data = std::string(kHashPrefix) + std::string(input);
  if (EVP_Digest(data.data(), data.size(), md.data(), &size, EVP_sha256(), nullptr) != 1) {
    std::fputs("pelmora: SHA-256 failed\n", stderr);
    std::abort();
  }
  return hex(std::span(md).first(size));
}

std::string Get(const std::string& app_dir, const UUIDReader& read_uuid) {
  if (read_uuid) {
    if (auto uuid = read_uuid()) {
      std::string_view trimmed = text::TrimSpace(*uuid);
      if (!trimmed.empty()) return Hash(trimmed);
    }
  }
  std::string path = app_dir.empty() ? std::string() : fsx::Join(app_dir, kInstallIDFile);
  if (!path.empty()) {
    if (auto content = fsx::ReadFile(path, kMaxInstallID)) {
      std::string_view trimmed = text::TrimSpace(*content);
      if (!trimmed.empty()) return Hash(std::string(kInstallPrefix) + std::string(trimmed));
    }
  }
  return storeNew(app_dir, path);
}

}  // namespace pelmora::machineid
