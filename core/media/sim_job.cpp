#include "core/media/sim_job.h"

#include "core/index/tags.h"
#include "core/index/tree_ops.h"

namespace kv {

double elapsed_since_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0.0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

SimResult build_sim_result(const WithTree& with_tree,
                           const std::vector<std::vector<SimMember>>& groups,
                           SequenceSummary sequences, uint64_t hashed) {
  SimResult r;
  r.total_groups = groups.size();
  for (const auto& g : groups) r.total_files += g.size();
  const size_t listed = std::min(groups.size(), kMaxListedGroups);
  r.more.reserve(listed);
  for (size_t i = 0; i < listed; ++i)
    r.more.push_back(groups[i].size() > kMaxListedMembers ? groups[i].size() - kMaxListedMembers
                                                          : 0);
  r.groups.resize(listed);
  with_tree([&](const Tree& tree) {
    for (size_t i = 0; i < listed; ++i) {
      const size_t n = std::min(groups[i].size(), kMaxListedMembers);
      std::vector<SimItem>& rows = r.groups[i];
      rows.reserve(n);
      for (size_t k = 0; k < n; ++k) {
        const SimMember& m = groups[i][k];
        if (m.id >= tree.node_count()) continue;
        SimItem it;
        it.id = m.id;
        it.name = node_name_text(tree, m.id);
        const NodeId parent = tree.node(m.id).parent;
        if (parent != kNoNode && parent < tree.node_count()) it.folder = full_path(tree, parent);
        it.path = full_path(tree, m.id);
        it.size = m.size;
        it.mtime = m.mtime;
        it.width = m.width;
        it.height = m.height;
        it.duration = m.duration;
        it.kept = is_kept(tree, tree.tag_map, m.id);
        rows.push_back(std::move(it));
      }
    }
  });
  r.files = hashed;
  r.sequences = std::move(sequences);
  return r;
}

}  // namespace kv
