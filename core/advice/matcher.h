// The rule matcher: one pass over a subtree that gathers, for every cleanup rule, the items it
// recognises, never entering a folder a rule has taken, so that no byte is counted twice.
// The caller keeps the tree unchanged for the run (the index lock, or its own copy).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/advice/rules.h"
#include "core/advice/suggestions_cache.h"
#include "core/index/tree.h"

namespace kv {

// True for a node that must be left out of the run, with everything below it. An empty
// function leaves nothing out.
using NodeSkip = std::function<bool(NodeId)>;

// Groups of the rules that found something, largest total first (ties in rule order), each
// group's ids largest first. Refused (an internal error) for more than 64 dir or file rules.
// Trees of `parallel_from` nodes or more are walked by several threads, so the skip predicate
// must be safe to call from any of them (the ones below only read).
std::expected<std::vector<RuleGroup>, std::string> match_rules(
    const Tree& tree, NodeId start, const RuleSet& rules, uint64_t now, const NodeSkip& skip,
    const PatternEnv& env = system_pattern_env(), size_t parallel_from = 200'000);

// A run's groups with the nodes a skip predicate refuses taken out afterwards. Refusing a node
// only keeps it and what lies below it out of the walk (refused names still count as evidence),
// so the groups of a run that left nothing out, narrowed so, are exactly those of a run with that
// predicate over the same tree: a change of marks needs no new run. The work goes in steps, so a
// caller can let the tree's lock go between them; every step must see the tree the groups were
// made from.
class SkippedLeftOut {
 public:
  SkippedLeftOut(const std::vector<RuleGroup>& unskipped, NodeSkip skip);
  // Looks at up to `max_ids` more ids, or at all that are left for 0; true once all were seen.
  bool step(const Tree& tree, size_t max_ids);
  // The groups as the run with the predicate gives them; after the last step.
  std::vector<RuleGroup> result();
  // True when the predicate leaves nothing out: the result is then the groups as they were.
  bool leaves_all() const { return !skip_; }

 private:
  bool inside_refused(const Tree& tree, NodeId folder);

  const std::vector<RuleGroup>& all_;
  NodeSkip skip_;
  std::vector<size_t> order_;  // `all_` by rule
  std::vector<RuleGroup> kept_;
  size_t group_ = 0, pos_ = 0;
  NodeId memo_folder_ = kNoNode;
  bool memo_refused_ = false;
};
std::vector<RuleGroup> leave_out_skipped(const Tree& tree, const std::vector<RuleGroup>& unskipped,
                                         const NodeSkip& skip);

// The bytes that the non-risky groups hold: the reclaimable figure of a saved index.
uint64_t reclaimable_bytes(const std::vector<RuleGroup>& groups, const RuleSet& rules);

// The antivirus folders that can lie below a root on the drive mounted at `mount_point` (the
// Windows style ignores it: the root's drive letter is used).
std::vector<std::string> av_folders_for(std::string_view root, std::string_view mount_point,
                                        const PathStyle& style);
// The same for a scan root of this platform, its mount point read from the system. Called before
// the index is locked.
std::vector<std::string> av_folders_of_root(std::string_view root);
struct AvNodes {
  bool whole_root = false;  // the scan root is, or lies inside, an antivirus folder
  std::vector<NodeId> ids;  // the antivirus folders present in the tree
};
AvNodes av_nodes_under_root(const Tree& tree, const std::vector<std::string>& av_folders,
                            const PathStyle& style);

// The suggestions leave out everything kept and every antivirus folder; the really-freed job
// only what is kept. Both read the tree's mark map, so it must outlive the predicate.
NodeSkip skip_for_rules(const Tree& tree, AvNodes av);
NodeSkip skip_kept_only(const Tree& tree);

}  // namespace kv
