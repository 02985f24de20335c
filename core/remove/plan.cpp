/*
 * Builds a delete plan in stages over two looks at the tree. The first look turns the request into
 * ids with paths, which are then split into allowed and blocked without touching the tree. The
 * second look rechecks the allowed ids, fills the plan and reports the rules concerned, whose ids
 * then select the running programs to name. The plan's trash facts and blocked rows must be set
 * before that second look, which reads and sorts them.
 */
#include "core/remove/plan.h"

#include <algorithm>
#include <unordered_set>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/remove/selection.h"

namespace kv::remove {
namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool python3_minor_name(std::string_view n) {
  // The prefix is 8 bytes long, so the size test rejects a bare "python3."; "python3.11" passes
  // and "python3.11-config" does not.
  if (!n.starts_with("python3.") || n.size() == 8) return false;
  return std::all_of(n.begin() + 8, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<PlanItem> plan_items(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<PlanItem> out;
  for (NodeId id : top_level_selection(tree, ids)) out.push_back({id, full_path(tree, id)});
  return out;
}

ProtectionSplit split_protected(const std::vector<PlanItem>& items, const ProtectEnv& env) {
  ProtectionSplit s;
  for (const auto& it : items) {
    // A warn-only item lands in both lists: it is reported as blocked and still stays in the plan.
    auto p = protection_reason(it.path, protected_roots(env), env);
    if (p) s.blocked.push_back({it.id, it.path, p->reason, p->warn_only});
    if (p && !p->warn_only) continue;
    s.allowed.push_back(it.id);
    s.allowed_paths.push_back(it.path);
  }
  return s;
}

void plan_finish(const Tree& tree, const std::vector<NodeId>& allowed,
                 const std::vector<RuleHits>& hits, const std::optional<HonestResult>& honest,
                 DeletePlan& plan, std::vector<std::string>& rule_ids) {
  plan.ids.clear();
  plan.total = 0;
  for (NodeId id : allowed) {
    // The tree may have changed since the ids were taken; the range test must come first because
    // is_live reads the node.
    if (id >= tree.node_count() || !tree.node(id).is_live()) continue;
    plan.ids.push_back(id);
    plan.total += tree.node(id).size;
  }
  plan.too_big_for_bin.clear();
  // A disabled trash lists every item; without a known capacity none is too big, and an item of
  // exactly the capacity still fits.
  for (NodeId id : plan.ids)
    if (plan.bin.disabled || (plan.bin.capacity && tree.node(id).size > *plan.bin.capacity))
      plan.too_big_for_bin.push_back(id);
  plan.rows.clear();
  for (NodeId id : plan.ids) plan.rows.push_back(list_row(tree, id));
  // Firm blocks go before warnings, and the stable sort keeps the request order within both
  // groups.
  std::stable_sort(
      plan.blocked.begin(), plan.blocked.end(),
      [](const BlockedRow& a, const BlockedRow& b) { return !a.warn_only && b.warn_only; });
  std::unordered_map<NodeId, const std::string*> rule_of;
  // An id that several rules matched keeps the last one. The map points into `hits`, which
  // outlives it.
  for (const auto& g : hits)
    for (NodeId id : g.ids) rule_of[id] = &g.rule;
  rule_ids.clear();
  for (NodeId id : plan.ids) {
    // Climbs from the item towards the root and stops at the nearest match, so a rule that matched
    // a folder further up adds nothing for this item.
    for (NodeId cur = id; cur != kNoNode && cur < tree.node_count(); cur = tree.node(cur).parent) {
      auto it = rule_of.find(cur);
      if (it == rule_of.end()) continue;
      if (std::find(rule_ids.begin(), rule_ids.end(), *it->second) == rule_ids.end())
        rule_ids.push_back(*it->second);
      break;
    }
  }
  if (honest) {
    // Blocks on the disk, as deleting gives them back: `total` is the items' logical size, so
    // its difference to the freed bytes would call the holes of a sparse file "shared".
    plan.freed = honest->freed;
    plan.shared = honest->shared;
  } else {
    plan.freed.reset();
    plan.shared.reset();
  }
}

std::vector<AppEntry> apps_for_rule(std::string_view rule) {
  if (rule == "unity" || rule == "unity-global")
    return {{{"unity"}, false, "Unity"}, {{"unityhub"}, false, "Unity Hub"}};
  if (rule == "node-modules" || rule == "dev-caches")
    return {{{"node"}, false, "Node.js"}, {{"code"}, false, "VS Code"}};
  if (rule == "rust-target")
    return {{{"cargo"}, false, "Cargo"},
            {{"rustc"}, false, "proc.rustc"},
            {{"rust-analyzer"}, false, "rust-analyzer"}};
  if (rule == "pycache" || rule == "python-venv") return {{{"python", "python3"}, true, "Python"}};
  if (rule == "browser-cache")
    return {{{"chrome", "chromium"}, false, "Chrome"},
            {{"msedge"}, false, "Edge"},
            {{"brave"}, false, "Brave"},
            {{"firefox", "firefox-esr"}, false, "Firefox"}};
  return {};
}

std::vector<std::string> close_apps_for(const std::vector<std::string>& rule_ids,
                                        const std::vector<std::string>& running) {
  std::unordered_set<std::string> names;
  // The table's names are lower case, so a process called "Code" is found as "code".
  for (const auto& r : running) names.insert(lower_ascii(r));
  std::vector<std::string> labels;
  for (const auto& rule : rule_ids) {
    for (const auto& e : apps_for_rule(rule)) {
      bool on = std::any_of(e.names.begin(), e.names.end(),
                            [&](std::string_view n) { return names.count(std::string(n)) > 0; });
      if (!on && e.python3_minor)
        on = std::any_of(names.begin(), names.end(),
                         [](const std::string& n) { return python3_minor_name(n); });
      // Duplicates are dropped on the untranslated label: "node-modules" and "dev-caches" together
      // give "Node.js" once.
      if (on && std::find(labels.begin(), labels.end(), e.label) == labels.end())
        labels.emplace_back(e.label);
    }
  }
  for (auto& l : labels) l = translate(l);
  return labels;
}

}  // namespace kv::remove
