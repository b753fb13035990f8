#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktop/tool_result.h"

// The prompt guard: in the windows of the app that owns macOS permission prompts only
// refusing buttons may be pressed. The records it keeps live on the background engine
// (engine.h); the decisions that need no engine are here.
namespace pelmora::desktop {

// One element of a prompt, as a tool result showed it.
struct promptRef {
  std::string role;   // its accessibility role
  std::string title;  // its name
  bool lone = false;  // the only button of a prompt container seen whole

  // Whether the guard lets it be pressed: a refusing title, or a lone button whose title
  // holds no grant word.
  bool pressable() const;
};

// One node of a snapshot's accessibility tree.
struct axNode {
  std::string role;
  std::string name;
  std::string ref_id;
  std::vector<axNode> children;
  bool subtree_truncated = false;
  base::json::Raw children_count;  // present (any value): the node's children were left out

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("role", &axNode::role), base::json::F("name", &axNode::name),
      base::json::F("ref_id", &axNode::ref_id), base::json::F("children", &axNode::children),
      base::json::F("subtree_truncated", &axNode::subtree_truncated),
      base::json::F("children_count", &axNode::children_count));

  // The nodes of this subtree (this one included) whose role is "button", and whether any
  // node of it was cut short (subtree_truncated, or children_count present).
  std::pair<int, bool> buttons() const;
};

struct promptMatch {
  std::string ref_id;
  std::string role;
  std::string name;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("ref_id", &promptMatch::ref_id),
                                                      base::json::F("role", &promptMatch::role),
                                                      base::json::F("name", &promptMatch::name));
};

// The `data` of a snapshot or find result, as the prompt guard reads it.
struct promptData {
  std::string snapshot_id;
  std::optional<bool> complete;
  bool truncated = false;
  std::optional<axNode> tree;
  std::vector<promptMatch> matches;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("snapshot_id", &promptData::snapshot_id),
      base::json::F("complete", &promptData::complete),
      base::json::F("truncated", &promptData::truncated), base::json::F("tree", &promptData::tree),
      base::json::F("matches", &promptData::matches));
};

// Whether the normalised title contains a word that grants access ("allow", "허용", ...).
bool grantWord(std::string_view title);
// Whether the normalised title is a refusing word ("don't allow", "취소", ...).
bool refusingWord(std::string_view title);
// Whether an accessibility role is a prompt container's ("dialog", "window", "sheet", "alert").
bool promptRole(std::string_view role);
// The tools the prompt guard always lets pass.
bool readOnlyTool(std::string_view tool);

// The engine refused to take the foreground from the person: not delivered, by policy, for
// stealing focus.
bool focusSteal(const toolResult& r);

// The one refusal of the prompt guard.
inline constexpr std::string_view kGrantBlocked =
    "a button or key that grants access in a macOS permission prompt has to be pressed by the "
    "person; click a refusing button such as Don't Allow instead (keys are not sent to this "
    "prompt)";

}  // namespace pelmora::desktop
