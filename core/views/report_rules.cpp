#include "core/advice/matcher.h"
#include "core/advice/rules.h"
#include "core/views/report.h"

namespace kv {

std::vector<ReclaimGroup> cleanup_rule_groups(const Tree& tree, NodeId root, uint64_t now) {
  const RuleSet& rules = cleanup_rules();
  // Items the user marked keep count like any other here, so nothing is skipped.
  auto groups = match_rules(tree, root, rules, now, NodeSkip{});
  std::vector<ReclaimGroup> out;
  // The matcher refuses only a rule set it cannot hold, which the built-in one never is; the
  // report then shows nothing to free rather than failing the export.
  if (!groups) return out;
  for (const RuleGroup& g : *groups) {
    const Rule& r = rules.rules[g.rule];
    out.push_back({r.id, static_cast<uint8_t>(r.risk), r.no_delete, g.total, g.ids.size()});
  }
  return out;
}

}  // namespace kv
