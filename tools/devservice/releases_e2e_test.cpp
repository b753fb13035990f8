// Runs the built pelmora-devservice with --releases and fetches a signed manifest from it the
// way the built app does: the test build's authority, host names and release keys.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/consts/consts.h"
#include "internal/consts/trust.h"
#include "internal/manifest/manifest.h"
#include "internal/proc/proc.h"
#include "internal/testkit/devservice/release.h"
#include "internal/testkit/devservice/test_values.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "tools/devservice/program.h"

namespace pelmora::testkit {
namespace {

using namespace std::chrono_literals;


TEST(DevServiceReleasesTest, TheBuiltAppsTrustReachesIt) {
  if (consts::kTestCAFile.empty() || kReleaseKeyFiles[0].empty()) {
    GTEST_SKIP() << "not the test configuration";
  }
  TempDir dir;
  auto key = LoadReleaseKey(std::string(kReleaseKeyFiles[0]));
  ASSERT_TRUE(key) << key.error().Text();
  const std::string manifest = R"({"version":"9.9.9","files":{}})";
  auto sig = SignRelease(*key, manifest);
  ASSERT_TRUE(sig);
  WriteText(dir.Sub("app.json"), manifest);
  WriteText(dir.Sub("app.json.sig"), *sig);

  Program program({"--port", "0", "--release-port", "0", "--releases", dir.path()});
  const std::string line = program.WaitForLine("releases on https://127.0.0.1:");
  ASSERT_FALSE(line.empty());
  const std::string port = line.substr(line.rfind(':') + 1);

  // The build's authority and host names, sent to the port the program picked.
  manifest::ClientOptions o;
  o.extra_ca_file = std::string(consts::kTestCAFile);
  o.hosts = {{std::string(consts::WebHost()), "127.0.0.1:" + port},
             {std::string(consts::kDownloadHost), "127.0.0.1:" + port}};
  const manifest::Client client(o);
  auto rel = manifest::LoadRelease(base::Context::Background(), client, "/downloads/app.json");
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(rel->version, "9.9.9");

  // The download host is served too; names outside the folder are not.
  const std::string dl = "https://" + std::string(consts::kDownloadHost) + "/downloads/";
  auto got = manifest::Get(base::Context::Background(), client, dl + "app.json.sig", 4096);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, *sig);
  got = manifest::Get(base::Context::Background(), client, dl + "../CMakeCache.txt", 4096);
  EXPECT_FALSE(got);
  got = manifest::Get(base::Context::Background(), client, dl + "missing.zip", 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "verify: " + dl + "missing.zip → 404");
}

}  // namespace
}  // namespace pelmora::testkit
