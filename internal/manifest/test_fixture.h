#pragma once

// Test-only: the development service answering HTTPS for the build's release hosts (the web
// origin's host and the download host), with a throw-away authority, and update clients that
// trust it and are sent there by their host map, TLS still checking the release host names.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/consts/consts.h"
#include "internal/consts/trust.h"
#include "internal/manifest/client.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/devservice/release.h"

namespace pelmora::manifest {

class ReleaseHosts {
 public:
  // Starts the service; ASSERT_NO_FATAL_FAILURE(hosts.Start()) in the test's set-up.
  void Start(testkit::DevServiceOptions options = {}) {
    auto ca = testkit::MakeTestAuthority(
        {std::string(consts::WebHost()), std::string(consts::kDownloadHost)});
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = std::move(*ca);
    options.tls_cert_pem = ca_.server.cert_pem;
    options.tls_key_pem = ca_.server.key_pem;
    svc_ = std::make_unique<testkit::DevService>(std::move(options));
    auto st = svc_->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }

  testkit::DevService& svc() { return *svc_; }
  const std::string& CA() const { return ca_.ca_pem; }

  // Trusts the authority; both release hosts go to the service.
  ClientOptions Options(base::Duration timeout = {}) const {
    const std::string at = "127.0.0.1:" + std::to_string(svc_->Port());
    ClientOptions o;
    o.extra_ca_pem = ca_.ca_pem;
    o.hosts = {{std::string(consts::WebHost()), at}, {std::string(consts::kDownloadHost), at}};
    o.timeout = timeout;
    return o;
  }
  Client NewClient(base::Duration timeout = {}) const { return Client(Options(timeout)); }

  // https://<web host><path> and https://<download host><path>.
  static std::string Web(std::string_view path) {
    return std::string(consts::kWebOrigin) + std::string(path);
  }
  static std::string Download(std::string_view path) {
    return "https://" + std::string(consts::kDownloadHost) + std::string(path);
  }

 private:
  testkit::TestAuthority ca_;
  std::unique_ptr<testkit::DevService> svc_;
};

}  // namespace pelmora::manifest
