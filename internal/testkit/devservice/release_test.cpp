// Release files and the release test helpers of the development service.

#include "internal/testkit/devservice/release.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "internal/base/base64.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/devservice/release_files.h"
#include "internal/testkit/devservice/test_client.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::testkit {
namespace {

bool VerifiesUnder(const std::string& public_raw, std::string_view msg, const std::string& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_raw.data()),
      public_raw.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = key && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

TEST(ReleaseKeyTest, SignsWhatTheKeyVerifies) {
  auto key = NewReleaseKey();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->public_raw.size(), 32u);
  EXPECT_EQ(base::base64::DecodeStd(key->public_base64).value(), key->public_raw);
  auto sig = SignRelease(*key, "manifest bytes");
  ASSERT_TRUE(sig);
  ASSERT_TRUE(sig->ends_with("\n"));
  auto raw = base::base64::DecodeStd(sig->substr(0, sig->size() - 1));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 64u);
  EXPECT_TRUE(VerifiesUnder(key->public_raw, "manifest bytes", *raw));
  EXPECT_FALSE(VerifiesUnder(key->public_raw, "manifest byteS", *raw));

  // The same key read back from a file.
  TempDir dir;
  WriteText(dir.Sub("k.pem"), key->private_pem, 0600);
  auto loaded = LoadReleaseKey(dir.Sub("k.pem"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->public_raw, key->public_raw);
  EXPECT_FALSE(LoadReleaseKey(dir.Sub("missing.pem")));
  WriteText(dir.Sub("bad.pem"), "not a key");
  EXPECT_FALSE(LoadReleaseKey(dir.Sub("bad.pem")));
}

TEST(TestAuthorityTest, ServerCertificateChainsToTheAuthorityForItsHosts) {
  auto auth = MakeTestAuthority({"web.test", "dl.web.test"});
  ASSERT_TRUE(auth) << auth.error().Text();
  auto read = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  X509* ca = read(auth->ca_pem);
  X509* server = read(auth->server.cert_pem);
  ASSERT_TRUE(ca && server);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, server, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  EXPECT_EQ(X509_check_host(server, "web.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(server, "dl.web.test", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(server, "other.test", 0, 0, nullptr), 1);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  X509_free(server);

  EXPECT_FALSE(MakeTestAuthority({}));
  EXPECT_FALSE(MakeTestAuthority({"bad host,DNS:evil"}));
}

TEST(ReleaseFilesTest, OnlyNamesInsideTheFolder) {
  TempDir dir;
  WriteText(dir.Sub("app.json"), "{}");
  WriteText(dir.Sub("v1/Pelmora.zip"), "zip");
  WriteText(dir.Sub("empty"), "");
  MakeDir(dir.Sub("folder"));
  using devservice_detail::ReadReleaseFile;
  EXPECT_EQ(ReadReleaseFile(dir.path(), "/downloads/app.json"), "{}");
  EXPECT_EQ(ReadReleaseFile(dir.path(), "/downloads/v1/Pelmora.zip"), "zip");
  EXPECT_EQ(ReadReleaseFile(dir.path(), "/downloads/empty"), "");
  for (const char* bad : {"/downloads/", "/downloads/missing", "/downloads/folder",
                          "/downloads/../", "/downloads/v1/../app.json", "/downloads//app.json",
                          "/downloads/./app.json", "/downloads/v1/", "/other/app.json"}) {
    EXPECT_EQ(ReadReleaseFile(dir.path(), bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ReadReleaseFile("", "/downloads/app.json"), std::nullopt);
}

TEST(DevServiceReleasesTest, PublishedAndFolderFilesAndDeclaredLengths) {
  TempDir dir;
  WriteText(dir.Sub("from-folder.zip"), "folder bytes");
  DevService svc({.release_dir = dir.path()});
  ASSERT_TRUE(svc.Start());
  auto key = NewReleaseKey();
  ASSERT_TRUE(key);
  ASSERT_TRUE(PublishSigned(svc, "/downloads/app.json", R"({"version":"1"})", *key));
  const std::string base = svc.BaseURL();

  auto get = [&](const std::string& path) { return HttpDo({.url = base + path}); };
  auto r = get("/downloads/app.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"version":"1"})");
  EXPECT_EQ(r->HeaderValue("Content-Type"), "application/octet-stream");
  r = get("/downloads/app.json.sig");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, SignRelease(*key, R"({"version":"1"})").value());
  r = get("/downloads/from-folder.zip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "folder bytes");
  r = get("/downloads/nothing.zip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Published files come before the folder's; scripts come before both.
  svc.Publish("/downloads/from-folder.zip", "published bytes");
  EXPECT_EQ(get("/downloads/from-folder.zip")->body, "published bytes");
  svc.Script("/downloads/from-folder.zip", HttpAnswer::Text(503, "busy"));
  EXPECT_EQ(get("/downloads/from-folder.zip")->status, 503);
  EXPECT_EQ(get("/downloads/from-folder.zip")->status, 200);

  // A declared length of our choosing, and none at all.
  HttpAnswer odd = HttpAnswer::Text(200, "0123456789");
  odd.content_length = 4;
  svc.Script("/downloads/odd", odd);
  r = get("/downloads/odd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HeaderValue("Content-Length"), "4");
  EXPECT_EQ(r->body, "0123");
  odd.content_length = -1;
  svc.Script("/downloads/odd", odd);
  r = get("/downloads/odd");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->HeaderValue("Content-Length"), "");
  EXPECT_EQ(r->body, "0123456789");
}

}  // namespace
}  // namespace pelmora::testkit
