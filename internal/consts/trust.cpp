#include "internal/consts/trust.h"

#include <uriparser/Uri.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/consts/consts.h"

namespace pelmora::consts {
namespace {

constexpr size_t kKeySize = 32;

std::string rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

}  // namespace

std::string URL::HostPort() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  std::string s(text);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, s.c_str(), &errorPos) != URI_SUCCESS) {
    size_t at = errorPos ? static_cast<size_t>(errorPos - s.c_str()) : 0;
    return base::Fail("parse \"" + s + "\": invalid URL at byte " + std::to_string(at));
  }
  URL u;
  u.scheme = base::text::ToLowerASCII(rangeText(uri.scheme));
  u.hasUser = uri.userInfo.first != nullptr;
  u.host = rangeText(uri.hostText);
  u.ipv6 = uri.hostData.ip6 != nullptr;
  u.port = rangeText(uri.portText);
  uriFreeUriMembersA(&uri);
  return u;
}

std::string_view WebHost() {
  std::string_view origin = kWebOrigin;
  constexpr std::string_view kScheme = "https://";
  if (origin.starts_with(kScheme)) origin.remove_prefix(kScheme.size());
  return origin;
}

bool AllowedHost(const URL* u) {
  if (u == nullptr || u->scheme != "https" || u->hasUser) return false;
  if (!u->port.empty() && u->port != "443") return false;
  // IPv6 literals never equal a host name; the brackets are not part of the host here.
  return !u->host.empty() && (u->host == kDownloadHost || u->host == WebHost());
}

bool AllowedHost(std::string_view text) {
  auto u = ParseURL(text);
  return u && AllowedHost(&*u);
}

std::vector<std::string> mustKeys(std::span<const std::string_view> texts) {
  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (std::string_view text : texts) {
    auto key = base::base64::DecodeStd(text);
    if (!key || key->size() != kKeySize) {
      std::fprintf(stderr, "consts: 잘못된 공개키 %.*s\n", static_cast<int>(text.size()),
                   text.data());
      std::fflush(stderr);
      std::_Exit(1);
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

const std::vector<std::string>& ReleaseKeys() {
  static const std::vector<std::string> keys = mustKeys(kReleaseKeys);
  return keys;
}

}  // namespace pelmora::consts
