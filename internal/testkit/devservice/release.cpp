#include "internal/testkit/devservice/release.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/base/base64.h"
#include "internal/fsx/fsx.h"
#include "internal/testkit/devservice/openssl_ptr.h"

namespace pelmora::testkit {
namespace {

using namespace openssl;

std::string readBio(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

base::Result<std::string> privatePEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("release key: PEM encoding failed");
  }
  return readBio(bio.get());
}

base::Result<std::string> certPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return base::Fail("test authority: PEM encoding failed");
  }
  return readBio(bio.get());
}

base::Result<PKey> readPrivate(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return base::Fail("release key: not a private key in PEM");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Fail("release key: not an Ed25519 key");
  }
  return key;
}

base::Result<ReleaseKey> describe(EVP_PKEY* key) {
  auto pem = privatePEM(key);
  if (!pem) return base::Fail(pem.error());
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != 32) {
    return base::Fail("release key: cannot read the public half");
  }
  return ReleaseKey{std::move(*pem), raw, base::base64::EncodeStd(raw)};
}

// A certificate with a fresh serial, valid from an hour ago for a day.
base::Result<Cert> newCert(const char* cn, EVP_PKEY* key) {
  Cert cert(X509_new());
  Big serial(BN_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !serial ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return base::Fail("test authority: cannot make a certificate");
  }
  return cert;
}

base::Status addExtensions(X509* cert, X509* issuer,
                           std::initializer_list<std::pair<int, std::string>> exts) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
      return base::Fail("test authority: bad extension " + value);
    }
  }
  return {};
}

// Host names only: they go into an extension's configuration text.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<ReleaseKey> NewReleaseKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return base::Fail("release key: generation failed");
  return describe(key.get());
}

base::Result<ReleaseKey> LoadReleaseKey(const std::string& pem_path) {
  auto pem = fsx::ReadFile(pem_path, 64 << 10);
  if (!pem) return base::Fail("release key: cannot read " + pem_path);
  auto key = readPrivate(*pem);
  if (!key) return base::Fail(base::Error::Wrap(key.error(), pem_path));
  return describe(key->get());
}

base::Result<std::string> SignRelease(const ReleaseKey& key, std::string_view message) {
  auto pkey = readPrivate(key.private_pem);
  if (!pkey) return base::Fail(pkey.error());
  MdCtx md(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    ERR_clear_error();
    return base::Fail("release key: signing failed");
  }
  return base::base64::EncodeStd(sig) + "\n";
}

base::Status PublishSigned(DevService& svc, const std::string& path, std::string manifest,
                           const ReleaseKey& key) {
  auto sig = SignRelease(key, manifest);
  if (!sig) return base::Fail(sig.error());
  svc.Publish(path, std::move(manifest));
  svc.Publish(path + ".sig", std::move(*sig));
  return {};
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

base::Result<TestAuthority> MakeTestAuthority(const std::vector<std::string>& hosts) {
  std::string san;
  for (const std::string& h : hosts) {
    if (!plainHost(h)) return base::Fail("test authority: not a host name: \"" + h + "\"");
    san += (san.empty() ? "DNS:" : ",DNS:") + h;
  }
  if (san.empty()) return base::Fail("test authority: no host");

  PKey ca_key(EVP_EC_gen("P-256"));
  PKey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return base::Fail("test authority: key generation failed");

  auto ca = newCert("Pelmora test authority", ca_key.get());
  if (!ca) return base::Fail(ca.error());
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  if (auto st = addExtensions(ca->get(), ca->get(),
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
      !st) {
    return base::Fail(st.error());
  }
  if (X509_sign(ca->get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::Fail("test authority: signing failed");
  }

  auto server = newCert(hosts.front().c_str(), server_key.get());
  if (!server) return base::Fail(server.error());
  X509_set_issuer_name(server->get(), X509_get_subject_name(ca->get()));
  if (auto st = addExtensions(server->get(), ca->get(),
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_authority_key_identifier, "keyid"},
                               {NID_subject_alt_name, san}});
      !st) {
    return base::Fail(st.error());
  }
  if (X509_sign(server->get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::Fail("test authority: signing failed");
  }

  auto ca_pem = certPEM(ca->get());
  auto server_pem = certPEM(server->get());
  auto key_pem = privatePEM(server_key.get());
  if (!ca_pem || !server_pem || !key_pem) return base::Fail("test authority: PEM encoding failed");
  return TestAuthority{std::move(*ca_pem),
                       TestCertificate{std::move(*server_pem), std::move(*key_pem)}};
}

}  // namespace pelmora::testkit
