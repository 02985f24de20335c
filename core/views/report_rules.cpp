#include "core/views/report.h"

namespace kv {

std::vector<ReclaimGroup> cleanup_rule_groups(const Tree&, NodeId, uint64_t) { return {}; }

}  // namespace kv
