/*
 * Turns groups of hashed members into display rows. Totals and limits come from the groups alone;
 * a short pass under the tree lock then picks the members still present and gathers their ids, and
 * the rows are built after it from the path table. The passes hand on pointers into the caller's
 * groups, which must stay unchanged until the end.
 */
#include "core/media/sim_job.h"

#include "core/frame/wtf8.h"
#include "core/index/path_table.h"
#include "core/index/tags.h"

namespace kv::media {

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
  // `more` runs parallel to the listed groups: one of 120 members gets 20, one of 80 gets 0.
  // Members missing from the tree are not added to it.
  for (size_t i = 0; i < listed; ++i)
    r.more.push_back(groups[i].size() > kMaxListedMembers ? groups[i].size() - kMaxListedMembers
                                                          : 0);
  // Sized up front so that a group whose members are all gone stays as an empty entry and later
  // groups keep their index.
  r.groups.resize(listed);
  // Under the lock only which members are still there, their marks and their names; the paths
  // (of the member and of its folder) are made after it.
  struct Listed {
    size_t group;
    const SimMember* member;
    bool kept;
    bool has_folder;
  };
  std::vector<Listed> shown;
  PathTable paths;
  with_tree([&](const Tree& tree) {
    std::vector<NodeId> ids;
    for (size_t i = 0; i < listed; ++i) {
      const size_t n = std::min(groups[i].size(), kMaxListedMembers);
      for (size_t k = 0; k < n; ++k) {
        const SimMember& m = groups[i][k];
        if (m.id >= tree.node_count()) continue;
        const NodeId parent = tree.node(m.id).parent;
        const bool folder = parent != kNoNode && parent < tree.node_count();
        shown.push_back({i, &m, is_kept(tree, tree.tag_map, m.id), folder});
        ids.push_back(m.id);
        // Two ids per row put row k's member at 2k and its folder at 2k + 1. Without a folder the
        // member's own id fills the place, as a gap would shift all later rows.
        ids.push_back(folder ? parent : m.id);
      }
    }
    paths = PathTable(tree, ids);
  });
  for (size_t k = 0; k < shown.size(); ++k) {
    const SimMember& m = *shown[k].member;
    SimItem it;
    it.id = m.id;
    it.name = lossy_utf8(paths.name(2 * k));
    if (shown[k].has_folder) it.folder = paths.display(2 * k + 1);
    it.path = paths.display(2 * k);
    it.size = m.size;
    it.mtime = m.mtime;
    it.width = m.width;
    it.height = m.height;
    it.duration = m.duration;
    it.kept = shown[k].kept;
    r.groups[shown[k].group].push_back(std::move(it));
  }
  r.files = hashed;
  r.sequences = std::move(sequences);
  return r;
}

}  // namespace kv::media
