#include "internal/apply/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/consts/trust.h"
#include "internal/manifest/errors.h"
#include "internal/manifest/manifest.h"

namespace pelmora::apply {
namespace {

using manifest::ErrNetwork;
using manifest::ErrVerify;
using manifest::ErrWrite;

constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();
constexpr size_t kCopyChunk = 128 << 10;

base::Error classed(const base::ErrorKind& kind, std::string_view text) {
  return base::Error(kind, std::string(kind.name) + ": " + std::string(text));
}

std::string sysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// The target file: closed on every way out, and removed unless kept.
class Target {
 public:
  Target(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  base::Status Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(sysError("write", path_, errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  // Closes the file and keeps it when that works.
  base::Status CloseAndKeep() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(sysError("close", path_, errno));
    kept_ = true;
    return {};
  }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

std::string hexLower(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

int64_t LimitForSize(int64_t size) {
  if (size <= 0) return kUnknownSizeLimit;
  return size > kMaxSize - kSizeSlack ? kMaxSize : size + kSizeSlack;
}

base::Status DownloadLimit(const base::Context& ctx, const manifest::Client& client,
                           std::string_view url, std::string_view sha256, const std::string& path,
                           int64_t limit) {
  if (!consts::AllowedHost(url)) {
    return base::Fail(classed(ErrVerify, fmt::format("허용 안 된 주소 {}", url)));
  }
  auto res = client.Get(ctx, url, {{"User-Agent", manifest::UserAgent()}});
  if (!res) {
    if (base::Is(res.error(), ErrVerify)) return base::Fail(res.error());
    return base::Fail(
        base::Error::Wrapping(ErrNetwork, "network: " + res.error().Text(), res.error()));
  }
  const int status = res->Status();
  if (status >= 500 || status == 429) {
    return base::Fail(classed(ErrNetwork, std::to_string(status)));
  }
  if (status != 200) return base::Fail(classed(ErrVerify, fmt::format("zip 주소 응답 {}", status)));
  if (auto declared = res->ContentLength();
      declared && (limit < 0 || *declared > static_cast<uint64_t>(limit))) {
    return base::Fail(classed(ErrVerify, fmt::format("파일이 너무 큼({})", *declared)));
  }

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(classed(ErrWrite, sysError("open", path, errno)));
  Target file(fd, path);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(classed(ErrNetwork, "sha256: cannot start the digest"));
  }
  // One byte past the limit tells a body that is too long; the sum saturates.
  const int64_t want = limit < kMaxSize ? limit + 1 : limit;
  int64_t copied = 0;
  std::vector<char> buf(kCopyChunk);
  while (copied < want) {
    size_t room =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), want - copied));
    auto n = res->Read(buf.data(), room);
    if (!n) {
      return base::Fail(
          base::Error::Wrapping(ErrNetwork, "network: " + n.error().Text(), n.error()));
    }
    if (*n == 0) break;
    if (auto st = file.Write(buf.data(), *n); !st)
      return base::Fail(classed(ErrNetwork, st.error().Text()));
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    copied += static_cast<int64_t>(*n);
  }
  if (copied > limit) return base::Fail(classed(ErrVerify, "파일이 너무 큼"));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    return base::Fail(classed(ErrNetwork, "sha256: cannot finish the digest"));
  }
  const std::string got = hexLower(digest, len);
  if (!base::text::EqualFoldASCII(got, base::text::TrimSpace(sha256))) {
    return base::Fail(
        classed(ErrVerify, fmt::format("sha256 이 다름(기대 {}, 받은 {})", sha256, got)));
  }
  if (auto st = file.CloseAndKeep(); !st) return base::Fail(classed(ErrWrite, st.error().Text()));
  return {};
}

}  // namespace pelmora::apply
