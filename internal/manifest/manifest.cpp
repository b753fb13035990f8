#include "internal/manifest/manifest.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/consts/consts.h"
#include "internal/manifest/url.h"

namespace pelmora::manifest {
namespace {

constexpr size_t kSignatureSize = 64;
constexpr size_t kKeySize = 32;
constexpr size_t kReadChunk = 64 << 10;

// `err` under a class, its text after the class's: "network: <err>".
base::Error classify(const base::ErrorKind& kind, const base::Error& err) {
  return base::Error::Wrapping(kind, std::string(kind.name) + ": " + err.Text(), err);
}

base::Error verifyError(std::string_view text) {
  return base::Error(ErrVerify, "verify: " + std::string(text));
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value in `s`, so what follows it is never looked at. Only the
// value's extent is found here (brackets counted outside strings); the reader then checks it
// whole, so an unfinished or malformed value still fails there.
std::string_view firstValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && jsonSpace(s[i])) ++i;
  const size_t start = i;
  if (i == s.size()) return s.substr(start);
  auto upTo = [&](size_t end) { return s.substr(start, end - start); };
  const char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (inString) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inString = false;
        }
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return upTo(i + 1);
      }
    }
    return s.substr(start);
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return upTo(i + 1);
      }
    }
    return s.substr(start);
  }
  // A number or a literal runs up to the next white space or structural character.
  constexpr std::string_view kStops = "{}[]\",:";
  while (i < s.size() && !jsonSpace(s[i]) && kStops.find(s[i]) == std::string_view::npos) ++i;
  return upTo(i);
}

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

bool verifiesUnder(std::string_view message, const std::string& sig, const std::string& key) {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  // Ed25519 hashes by itself: no digest is named, no context and no pre-hash.
  bool ok =
      pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string UserAgent() { return "PelmoraUpdater/" + std::string(consts::kVersion); }

base::Result<std::string> Get(const base::Context& ctx, const Client& client, std::string_view url,
                              int64_t limit) {
  if (!consts::AllowedHost(url))
    return base::Fail(verifyError(fmt::format("허용 안 된 주소 {}", url)));
  const Headers headers = {{"Cache-Control", "no-cache"}, {"User-Agent", UserAgent()}};
  auto res = client.Get(ctx, url, headers);
  if (!res) {
    if (base::Is(res.error(), ErrVerify)) return base::Fail(res.error());
    return base::Fail(classify(ErrNetwork, res.error()));
  }
  const int status = res->Status();
  if (status >= 500 || status == 429) {
    return base::Fail(ErrNetwork, fmt::format("network: {} → {}", url, status));
  }
  if (status != 200) return base::Fail(verifyError(fmt::format("{} → {}", url, status)));

  // One byte past the limit tells a body that is too long; the sum saturates.
  const int64_t want = limit < std::numeric_limits<int64_t>::max() ? limit + 1 : limit;
  std::string body;
  while (static_cast<int64_t>(body.size()) < want) {
    const size_t had = body.size();
    const size_t room = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(kReadChunk), want - static_cast<int64_t>(had)));
    body.resize(had + room);
    auto n = res->Read(body.data() + had, room);
    if (!n) return base::Fail(classify(ErrNetwork, n.error()));
    body.resize(had + *n);
    if (*n == 0) break;
  }
  if (static_cast<int64_t>(body.size()) > limit) return base::Fail(verifyError("응답이 너무 큼"));
  return body;
}

base::Result<std::string> FetchSigned(const base::Context& ctx, const Client& client,
                                      std::string_view url, std::span<const std::string> keys) {
  auto manifest = Get(ctx, client, url, kManifestLimit);
  if (!manifest) return manifest;
  auto sig = Get(ctx, client, std::string(url) + ".sig", kSignatureLimit);
  if (!sig) {
    if (base::Is(sig.error(), ErrNetwork)) return base::Fail(sig.error());
    return base::Fail(verifyError("서명 파일을 받지 못함"));
  }
  if (auto st = Verify(*manifest, *sig, keys); !st) return base::Fail(st.error());
  return manifest;
}

base::Status Verify(std::string_view message, std::string_view signature,
                    std::span<const std::string> keys) {
  auto sig = base::base64::DecodeStd(base::text::TrimSpace(signature));
  if (!sig || sig->size() != kSignatureSize) return base::Fail(verifyError("서명 형식이 틀림"));
  for (const std::string& key : keys) {
    if (key.size() != kKeySize) continue;
    if (verifiesUnder(message, *sig, key)) return {};
  }
  return base::Fail(verifyError("서명이 맞지 않음"));
}

base::Status decode(std::string_view bytes, UpdaterRelease& out) {
  auto st = base::json::DecodeInto(firstValue(bytes), out);
  if (!st)
    return base::Fail(classify(ErrVerify, base::Error::Wrap(st.error(), "버전 정보를 읽지 못함")));
  return {};
}

base::Result<UpdaterRelease> LoadRelease(const base::Context& ctx, const Client& client,
                                         std::string_view path, std::span<const std::string> keys) {
  auto bytes = FetchSigned(ctx, client, std::string(consts::kWebOrigin) + std::string(path), keys);
  if (!bytes) return base::Fail(bytes.error());
  UpdaterRelease release;
  if (auto st = decode(*bytes, release); !st) return base::Fail(st.error());
  return release;
}

base::Result<std::string> ResolveURL(std::string_view url) {
  auto abs = ResolveReference(std::string(consts::kWebOrigin) + "/", url);
  if (!abs) return base::Fail(classify(ErrVerify, abs.error()));
  if (!consts::AllowedHost(&abs->url)) {
    return base::Fail(verifyError("허용 안 된 주소 " + abs->url.HostPort()));
  }
  return std::move(abs->text);
}

}  // namespace pelmora::manifest
