#include "cmd/pelmora-app/engine_updates.h"

#include <gtest/gtest.h>

namespace pelmora::cmd {
namespace {

TEST(AppActionReply, MembersInOrderEmptyOnesLeftOut) {
  EXPECT_EQ(appActionJSON({}), R"({"ok":false})");
  appActionReply full{.ok = true,
                      .state = "done",
                      .rows = {agent::Row{.ID = "claude_install", .OK = true, .Version = "2.1"}},
                      .version = "2.1",
                      .error = "e",
                      .command = "claude update",
                      .updateError = "timeout",
                      .signingIn = true};
  EXPECT_EQ(
      appActionJSON(full),
      R"({"ok":true,"state":"done","rows":[{"id":"claude_install","ok":true,"version":"2.1"}],)"
      R"("version":"2.1","error":"e","command":"claude update","updateError":"timeout",)"
      R"("signingIn":true})");
}

}  // namespace
}  // namespace pelmora::cmd
