#include "internal/desktop/guards.h"

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/names.h"

namespace pelmora::desktop {

namespace {

using textSet = std::set<std::string, std::less<>>;

// Buttons that refuse; compared with normalised titles.
const textSet& refusingWords() {
  static const textSet set = {"허용 안 함", "허용 안함", "허용하지 않음", "거부",         "취소",
                              "닫기",       "나중에",    "don't allow",   "do not allow", "deny",
                              "cancel",     "close",     "not now"};
  return set;
}

// Words that grant; searched as parts of a normalised title.
constexpr std::string_view kGrantWords[] = {"허용", "allow", "승인", "approve", "수락", "accept"};

constexpr std::string_view kPromptRoles[] = {"dialog", "window", "sheet", "alert"};

constexpr std::string_view kReadOnlyTools[] = {
    "desktop_get",       "desktop_is",       "desktop_wait", "desktop_scroll",
    "desktop_scroll_to", "desktop_snapshot", "desktop_find"};

// The tools that act on the whole app rather than on an element.
constexpr std::string_view kAppTools[] = {"desktop_paste", "desktop_press", "desktop_launch",
                                          "desktop_focus_window"};

// Roles as the engine reports them, compared without regard to case or surrounding blanks.
std::string normRole(std::string_view role) { return lowerText(base::text::TrimSpace(role)); }

template <size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

}  // namespace

bool grantWord(std::string_view title) {
  std::string t = normTitle(title);
  for (std::string_view w : kGrantWords) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

bool refusingWord(std::string_view title) { return refusingWords().contains(normTitle(title)); }

bool promptRole(std::string_view role) { return oneOf(kPromptRoles, normRole(role)); }

bool readOnlyTool(std::string_view tool) { return oneOf(kReadOnlyTools, tool); }

bool promptRef::pressable() const { return refusingWord(title) || (lone && !grantWord(title)); }

std::pair<int, bool> axNode::buttons() const {
  int count = normRole(role) == "button" ? 1 : 0;
  bool cut = subtree_truncated || !children_count.empty();
  for (const auto& child : children) {
    auto [n, c] = child.buttons();
    count += n;
    cut = cut || c;
  }
  return {count, cut};
}

bool focusSteal(const toolResult& r) {
  auto e = engineErrorOf(r);
  if (!e) return false;
  return e->disposition.delivery == "not_delivered" && e->code == "POLICY_DENIED" &&
         (e->details.effect == "focus_steal" || e->details.check == "foreground" ||
          e->details.foreground_effect);
}

void engine::recordPrompt(std::string_view tool, const desktop::request& req,
                          std::string_view data) {
  auto d = base::json::Decode<promptData>(data);
  if (!d || d->snapshot_id.empty()) return;
  promptSnaps.insert(d->snapshot_id);
  if (tool == "desktop_find") {
    for (const auto& m : d->matches) {
      if (m.ref_id.empty()) continue;
      prompts.insert_or_assign(m.ref_id, promptRef{.role = m.role, .title = m.name});
    }
  }
  if (tool == "desktop_snapshot" && d->tree) {
    // A lone button counts only in a tree seen whole: not from a root, not cut short.
    bool whole = !req.args.contains("root") && !d->truncated && d->complete.value_or(true);
    walkPrompt(*d->tree, nullptr, whole);
  }
}

void engine::walkPrompt(const axNode& node, const axNode* container, bool whole) {
  bool lone = false;
  if (container != nullptr) {
    auto [n, cut] = container->buttons();
    lone = n == 1 && !cut;
  }
  walk(node, container, whole, lone);
}

// walkPrompt with the container's verdict (exactly one button, nothing cut) worked out once
// per container rather than once per button.
void engine::walk(const axNode& node, const axNode* container, bool whole, bool containerLone) {
  if (promptRole(node.role)) {
    container = &node;
    auto [n, cut] = node.buttons();
    containerLone = n == 1 && !cut;
  }
  if (!node.ref_id.empty()) {
    bool lone = whole && container != nullptr && normRole(node.role) == "button" && containerLone;
    prompts.insert_or_assign(node.ref_id,
                             promptRef{.role = node.role, .title = node.name, .lone = lone});
  }
  for (const auto& child : node.children) walk(child, container, whole, containerLone);
}

std::optional<Result> engine::grantGate(std::string_view tool, const desktop::request& req,
                                        bool promptTarget, const toolSpec& row) const {
  bool target = promptTarget || promptOwner(req.app);
  if (!target && !req.windowID.empty()) {
    auto it = windows.find(req.windowID);
    target = it != windows.end() && promptOwner(it->second);
  }
  auto refuse = [] { return failure("grant_blocked", std::string(kGrantBlocked)); };

  if (target && (!row.points.empty() || (row.physical && row.refArgs.empty()))) return refuse();
  if (std::find(std::begin(kAppTools), std::end(kAppTools), tool) != std::end(kAppTools)) {
    if (target) return refuse();
    return std::nullopt;
  }
  if (readOnlyTool(tool)) return std::nullopt;

  for (const auto& name : row.refArgs) {
    auto it = req.args.find(name);
    if (it == req.args.end()) continue;
    auto ref = rawString(it->second);
    if (!ref || ref->empty()) continue;
    std::string snap = snapshotOf(*ref);
    bool ofPrompt = promptSnaps.contains(snap);
    if (!ofPrompt) {
      auto s = snaps.find(snap);
      ofPrompt = s != snaps.end() && promptOwner(s->second);
    }
    if (!ofPrompt) continue;
    auto p = prompts.find(*ref);
    if (p == prompts.end() || !p->second.pressable()) return refuse();
  }
  return std::nullopt;
}

}  // namespace pelmora::desktop
