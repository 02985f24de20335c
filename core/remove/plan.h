// The delete plan: what deleting a selection would do, worked out without changing anything.
// The items are reduced to the top-level ones, tested against the protected places, checked
// against the trash of their drive, and matched with the programs that use what the cleanup
// rules found, so that the user can close them first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/index/rows.h"
#include "core/index/tree.h"
#include "core/remove/bin.h"
#include "core/remove/links.h"
#include "core/remove/protect.h"

namespace kv::remove {

struct BlockedRow {
  NodeId id = 0;
  std::string path;
  std::string reason;  // translated
  bool warn_only = false;
};

struct DeletePlan {
  std::vector<NodeId> ids;
  uint64_t total = 0;
  std::vector<ListRow> rows;
  std::vector<BlockedRow> blocked;
  std::string drive;  // root form, "" when nothing was allowed
  BinInfo bin;
  std::vector<NodeId> too_big_for_bin;
  std::vector<std::string> close_apps;
  std::optional<uint64_t> freed;
  std::optional<uint64_t> shared;
};

// The node ids a cleanup rule matched, with the rule's id.
struct RuleHits {
  std::vector<NodeId> ids;
  std::string rule;
};

struct PlanItem {
  NodeId id = 0;
  std::string path;  // display path
};
// The top-level items of the request with their paths. The caller holds the index lock.
std::vector<PlanItem> plan_items(const Tree& tree, const std::vector<NodeId>& ids);

struct ProtectionSplit {
  std::vector<NodeId> allowed;  // warn-only items included
  std::vector<std::string> allowed_paths;
  std::vector<BlockedRow> blocked;  // request order
};
// Tests each item against the protected places, built anew for each item.
ProtectionSplit split_protected(const std::vector<PlanItem>& items, const ProtectEnv& env);

// The second look at the tree: the allowed items still live, their sizes and rows, what the
// trash cannot take, the freed bytes, and the ids of the rules whose matches hold an item
// (the item itself or a folder above it). The caller holds the index lock.
void plan_finish(const Tree& tree, const std::vector<NodeId>& allowed,
                 const std::vector<RuleHits>& hits, const std::optional<HonestResult>& honest,
                 DeletePlan& plan, std::vector<std::string>& rule_ids);

// A program that uses what a rule finds: the names its running processes have (lower case)
// and its label (a display name, or a catalogue key).
struct AppEntry {
  std::vector<std::string_view> names;
  bool python3_minor = false;  // also "python3.N"
  std::string_view label;
};
std::vector<AppEntry> apps_for_rule(std::string_view rule);
// The translated labels of the programs to close, each once, in table order per rule.
std::vector<std::string> close_apps_for(const std::vector<std::string>& rule_ids,
                                        const std::vector<std::string>& running);

}  // namespace kv::remove
