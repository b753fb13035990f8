#include "internal/desktop/guards.h"

#include <gtest/gtest.h>

#include "internal/desktop/engine.h"
#include "internal/desktop/lists.h"

namespace pelmora::desktop {
namespace {

constexpr std::string_view kRefusal =
    "a button or key that grants access in a macOS permission prompt has to be pressed by the "
    "person; click a refusing button such as Don't Allow instead (keys are not sent to this "
    "prompt)";

request checked(std::string_view tool, std::string_view args) {
  auto out = toolFor(tool)->check(tool, args, [](std::string_view) { return false; });
  EXPECT_EQ(out.code, "") << tool << " " << args << ": " << out.message;
  return out.req;
}

// Runs the prompt guard for one call; answers the refusal code, or "" when it passes.
std::string gate(const engine& e, std::string_view tool, std::string_view args,
                 bool promptTarget = false) {
  auto refusal = e.grantGate(tool, checked(tool, args), promptTarget, *toolFor(tool));
  if (!refusal) return "";
  EXPECT_FALSE(refusal->OK);
  EXPECT_EQ(refusal->Message, kRefusal);
  return refusal->Error;
}

TEST(PromptGuardTest, WhichButtonsMayBePressed) {
  struct Case {
    promptRef ref;
    bool pressable;
  };
  const Case cases[] = {
      {{"button", "Don\u2019t Allow\u2026", false}, true},
      {{"link", "Cancel", false}, true},  // a refusing word, whatever the role
      {{"button", "허용 안 함", false}, true},
      {{"button", "Not Now", false}, true},
      {{"button", "OK", true}, true},
      {{"button", "OK", false}, false},
      {{"button", "Allow", true}, false},
      {{"button", "Always Allow", true}, false},
      {{"button", "허용", true}, false},
      {{"button", "Accept All", true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ref.pressable(), c.pressable) << c.ref.title;
}

TEST(PromptGuardTest, CountsButtonsAndSeesCutTrees) {
  auto tree = base::json::Decode<axNode>(
      R"({"role":"dialog","children":[{"role":"Button","name":"OK"},
          {"role":"group","children":[{"role":"button"},{"role":"text"}]}]})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->buttons(), std::make_pair(2, false));
  auto cut = base::json::Decode<axNode>(
      R"({"role":"dialog","children":[{"role":"button"},{"role":"group","children_count":null}]})");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->buttons(), std::make_pair(1, true));
  auto truncated = base::json::Decode<axNode>(
      R"({"role":"sheet","subtree_truncated":true,"children":[{"role":"button"}]})");
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->buttons(), std::make_pair(1, true));
}

// A prompt's snapshot: a dialog whose only button is titled `button`, and a text.
std::string promptSnapshot(std::string_view id, std::string_view button,
                           std::string_view more = "") {
  return std::string(R"({"snapshot_id":")") + std::string(id) +
         R"(","tree":{"role":"window","ref_id":"@)" + std::string(id) +
         R"(:e1","children":[{"role":"dialog","ref_id":"@)" + std::string(id) +
         R"(:e2","children":[{"role":"text","name":"Allow access?","ref_id":"@)" + std::string(id) +
         R"(:e3"},{"role":"button","name":")" + std::string(button) + R"(","ref_id":"@)" +
         std::string(id) + R"(:e4"}]}]})" + std::string(more) + "}";
}

TEST(PromptGuardTest, ALoneButtonCountsOnlyInATreeSeenWhole) {
  auto e = engine::ForTesting();
  const auto snap = checked("desktop_snapshot", R"({"app":"UserNotificationCenter"})");
  // Snapshots are read-only: they pass the guard even on a prompt, and record it.
  EXPECT_EQ(gate(*e, "desktop_snapshot", R"({"app":"UserNotificationCenter"})"), "");

  e->recordPrompt("desktop_snapshot", snap, promptSnapshot("ok", "OK"));
  e->recordPrompt("desktop_snapshot", snap, promptSnapshot("allow", "Allow"));
  EXPECT_TRUE(e->promptSnaps.contains("ok"));
  EXPECT_TRUE(e->prompts.at("@ok:e4").lone);
  EXPECT_FALSE(e->prompts.at("@ok:e3").lone);  // a text, not a button
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@ok:e4"})"), "");
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@allow:e4"})"), "grant_blocked");
  // Any other element of a prompt is refused; so is a ref the records never saw.
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@ok:e3"})"), "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@ok:e99"})"), "grant_blocked");

  // Taken from a root, cut short or marked incomplete: no button is lone, and only refusing
  // words pass.
  const auto rooted =
      checked("desktop_snapshot", R"({"app":"UserNotificationCenter","root":"@ok:e2"})");
  e->recordPrompt("desktop_snapshot", rooted, promptSnapshot("r", "OK"));
  e->recordPrompt("desktop_snapshot", snap, promptSnapshot("t", "OK", R"(,"truncated":true)"));
  e->recordPrompt("desktop_snapshot", snap, promptSnapshot("c", "OK", R"(,"complete":false)"));
  e->recordPrompt("desktop_snapshot", rooted, promptSnapshot("d", "Don\u2019t Allow\u2026"));
  for (std::string_view id : {"r", "t", "c"}) {
    EXPECT_FALSE(e->prompts.at("@" + std::string(id) + ":e4").lone) << id;
    EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@)" + std::string(id) + R"(:e4"})"),
              "grant_blocked")
        << id;
  }
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@d:e4"})"), "");

  // The call path hands over the answer's `data` written anew: a number the writer puts in
  // plain decimal beyond 64 bits (1e20) must not cost the prompt its record.
  const auto big =
      dataOf(R"({"data":)" + promptSnapshot("big", "OK", R"(,"x":1e20,"y":-1e19)") + "}");
  ASSERT_EQ(big.snapshot_id, "big");
  e->recordPrompt("desktop_snapshot", snap, big.raw);
  ASSERT_TRUE(e->prompts.contains("@big:e4")) << big.raw;
  EXPECT_TRUE(e->prompts.at("@big:e4").lone);
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@big:e3"})"), "grant_blocked");

  // Nothing is recorded without a snapshot id or from data that does not decode.
  e->recordPrompt("desktop_snapshot", snap, R"({"tree":{"role":"button","ref_id":"@x:e1"}})");
  e->recordPrompt("desktop_snapshot", snap, "[1]");
  EXPECT_FALSE(e->prompts.contains("@x:e1"));
}

TEST(PromptGuardTest, FindMatchesAreNeverLone) {
  auto e = engine::ForTesting();
  const auto find = checked("desktop_find", R"({"app":"UserNotificationCenter","role":"button"})");
  e->recordPrompt("desktop_find", find,
                  R"({"snapshot_id":"f","matches":[{"ref_id":"@f:e1","role":"button","name":"OK"},
                      {"ref_id":"@f:e2","role":"button","name":"Cancel"},{"ref_id":""}]})");
  EXPECT_FALSE(e->prompts.at("@f:e1").lone);
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@f:e1"})"), "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@f:e2"})"), "");
  EXPECT_EQ(e->prompts.size(), 2u);
}

TEST(PromptGuardTest, KeysPointersPasteLaunchAndFocusStayAwayFromPrompts) {
  auto e = engine::ForTesting();
  EXPECT_EQ(gate(*e, "desktop_press", R"({"app":"UserNotificationCenter","combo":"return"})"),
            "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_press", R"({"app":"Notes","combo":"return"})"), "");
  EXPECT_EQ(gate(*e, "desktop_launch", R"({"app":"com.apple.UserNotificationCenter"})"),
            "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_focus_window", R"({"app":"Notes"})", true), "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_paste", R"({"app":"Notes","text":"x"})", true), "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_mouse_click",
                 R"({"app":"UserNotificationCenter","window_id":"w","xy":"1,2"})"),
            "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_drag",
                 R"({"app":"Notes","window_id":"w","from_xy":"1,2","to_xy":"3,4"})", true),
            "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_mouse_click", R"({"app":"Notes","window_id":"w","xy":"1,2"})"), "");
  // A window the records know to be the prompt owner's makes the target a prompt.
  e->windows["w9"] = "UserNotificationCenter";
  EXPECT_EQ(gate(*e, "desktop_press", R"({"app":"Notes","window_id":"w9","combo":"a"})"),
            "grant_blocked");
  // Read-only tools always pass.
  EXPECT_EQ(gate(*e, "desktop_find", R"({"app":"UserNotificationCenter"})"), "");
  EXPECT_EQ(gate(*e, "desktop_get", R"({"ref_id":"@n:e1"})", true), "");
}

TEST(PromptGuardTest, RefsIntoOtherSnapshotsPass) {
  auto e = engine::ForTesting();
  // Unknown snapshot and app: the guard has nothing to go on.
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@n1:e1"})"), "");
  // A snapshot of the prompt owner that was never recorded as a prompt still counts.
  e->snaps["u1"] = "UserNotificationCenter.app";
  e->snaps["n2"] = "Notes";
  EXPECT_EQ(gate(*e, "desktop_click", R"({"ref_id":"@u1:e1"})"), "grant_blocked");
  EXPECT_EQ(gate(*e, "desktop_type", R"({"ref_id":"@n2:e1","text":"x"})"), "");
  EXPECT_EQ(gate(*e, "desktop_drag", R"({"from":"@n2:e1","to":"@u1:e1"})"), "grant_blocked");
}

TEST(FocusStealTest, ReadsTheEnginesRefusal) {
  auto result = [](bool isError, std::string_view error) {
    return toolResult{
        .content = {{.type = "text", .text = R"({"error":)" + std::string(error) + "}"}},
        .isError = isError};
  };
  constexpr std::string_view base =
      R"({"code":"POLICY_DENIED","disposition":{"delivery":"not_delivered"},"details":)";
  struct Case {
    bool isError;
    std::string error;
    bool want;
  };
  const Case cases[] = {
      {true, std::string(base) + R"({"effect":"focus_steal"}})", true},
      {true, std::string(base) + R"({"check":"foreground"}})", true},
      {true, std::string(base) + R"({"foreground_effect":true}})", true},
      {true, std::string(base) + R"({"effect":"other"}})", false},
      {false, std::string(base) + R"({"effect":"focus_steal"}})", false},
      {true,
       R"({"code":"ACTION_FAILED","disposition":{"delivery":"not_delivered"},)"
       R"("details":{"effect":"focus_steal"}})",
       false},
      {true,
       R"({"code":"POLICY_DENIED","disposition":{"delivery":"delivered"},)"
       R"("details":{"effect":"focus_steal"}})",
       false},
      {true, std::string(base) + R"({"foreground_effect":"yes"}})", false},  // undecodable
  };
  for (const auto& c : cases) EXPECT_EQ(focusSteal(result(c.isError, c.error)), c.want) << c.error;
}

}  // namespace
}  // namespace pelmora::desktop
