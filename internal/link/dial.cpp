#include "internal/link/dial.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <uriparser/Uri.h>

#include <cctype>
#include <chrono>

namespace pelmora::link {

namespace {

std::string rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view plain,
                                     std::string_view secure) {
  std::string text(url);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) {
    return base::Fail("not a URL");
  }
  struct Free {
    UriUriA* u;
    ~Free() { uriFreeUriMembersA(u); }
  } freeUri{&uri};

  Endpoint e;
  std::string scheme = lower(rangeText(uri.scheme));
  if (scheme == secure) {
    e.tls = true;
  } else if (scheme != plain) {
    return base::Fail(fmt::format("the scheme must be {} or {}", plain, secure));
  }
  if (uri.userInfo.first != nullptr) return base::Fail("user information is not allowed");
  e.host = rangeText(uri.hostText);
  if (e.host.empty()) return base::Fail("no host");
  e.hostIsIP = uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr;
  std::string port = rangeText(uri.portText);
  e.port = port.empty() ? (e.tls ? "443" : "80") : port;
  e.hostHeader = uri.hostData.ip6 != nullptr ? "[" + e.host + "]" : e.host;
  if (!port.empty()) e.hostHeader += ":" + port;
  // The path and query exactly as written, from the first path segment on.
  std::string_view rest(text);
  if (uri.pathHead != nullptr) {
    rest.remove_prefix(static_cast<size_t>(uri.pathHead->text.first - text.c_str()));
    e.target = "/" + std::string(rest.substr(0, rest.find('#')));
  } else if (uri.query.first != nullptr) {
    e.target = "/?" + rangeText(uri.query);
  } else {
    e.target = "/";
  }
  return e;
}

base::Status ConfigureTLS(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::Fail("tls: cannot read the system's trust store");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Fail("tls: cannot require TLS 1.2");
  }
  return {};
}

base::Status ExpectPeer(SSL* ssl, const Endpoint& to) {
  if (!to.hostIsIP && SSL_set_tlsext_host_name(ssl, to.host.c_str()) != 1) {
    return base::Fail("tls: cannot set the server name");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = to.hostIsIP ? X509_VERIFY_PARAM_set1_ip_asc(param, to.host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, to.host.c_str(), 0);
  if (ok != 1) return base::Fail("tls: cannot set the expected host");
  return {};
}

std::string DurationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace pelmora::link
