#include "internal/manifest/url.h"

#include <uriparser/Uri.h>

#include <string>

#include "internal/base/text.h"

namespace pelmora::manifest {
namespace {

// A parsed reference that frees itself; `text` must outlive it (uriparser points into it).
struct Parsed {
  UriUriA uri{};
  bool ok = false;
  ~Parsed() {
    if (ok) uriFreeUriMembersA(&uri);
  }
};

base::Status parse(const std::string& text, Parsed& out) {
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&out.uri, text.c_str(), &errorPos) != URI_SUCCESS) {
    size_t at = errorPos ? static_cast<size_t>(errorPos - text.c_str()) : 0;
    return base::Fail("parse \"" + text + "\": invalid URL at byte " + std::to_string(at));
  }
  out.ok = true;
  return {};
}

std::string rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

}  // namespace

base::Result<Resolved> ResolveReference(std::string_view base_text, std::string_view ref_text) {
  const std::string b(base_text), r(ref_text);
  Parsed base, ref, out;
  if (auto st = parse(b, base); !st) return base::Fail(st.error());
  if (auto st = parse(r, ref); !st) return base::Fail(st.error());
  if (uriAddBaseUriA(&out.uri, &ref.uri, &base.uri) != URI_SUCCESS) {
    return base::Fail("resolve \"" + r + "\" against \"" + b + "\": the base is not absolute");
  }
  out.ok = true;
  int chars = 0;
  if (uriToStringCharsRequiredA(&out.uri, &chars) != URI_SUCCESS) {
    return base::Fail("resolve \"" + r + "\": cannot write the address");
  }
  std::string text(static_cast<size_t>(chars) + 1, '\0');
  int written = 0;
  if (uriToStringA(text.data(), &out.uri, chars + 1, &written) != URI_SUCCESS) {
    return base::Fail("resolve \"" + r + "\": cannot write the address");
  }
  text.resize(static_cast<size_t>(written > 0 ? written - 1 : 0));
  // The parts as written: the text above spells an IPv6 address out in full.
  consts::URL u;
  u.scheme = base::text::ToLowerASCII(rangeText(out.uri.scheme));
  u.hasUser = out.uri.userInfo.first != nullptr;
  u.host = rangeText(out.uri.hostText);
  u.ipv6 = out.uri.hostData.ip6 != nullptr;
  u.port = rangeText(out.uri.portText);
  return Resolved{std::move(text), std::move(u)};
}

}  // namespace pelmora::manifest
