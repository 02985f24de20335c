/*
 * Counts which account owns each file in two stages. Files, sizes and paths are first copied out
 * of the tree, then owner keys are asked for on several threads from that copy alone. One thread
 * merges the keys in file order into a row per account and a map from file to owner index. Later
 * questions about one account filter that map, and a bounded heap picks its largest files.
 */
#include "core/views/owners.h"

#include <algorithm>
#include <map>
#include <queue>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/frame/i18n.h"
#include "core/index/subtree_walk.h"
#include "core/os/owners.h"

namespace kv {

OwnerCalls system_owner_calls() { return {os::owner_key_of, os::account_name_of}; }

OwnerCalls& owner_calls() {
  // Made on first use and not deleted, so the functions outlive static destruction at exit.
  static OwnerCalls* calls = new OwnerCalls(system_owner_calls());
  return *calls;
}

std::vector<std::pair<NodeId, uint64_t>> files_under_node(const Tree& tree, NodeId id) {
  std::vector<std::pair<NodeId, uint64_t>> out;
  for_each_live_file(tree, id, [&](NodeId f, const Node& n) { out.emplace_back(f, n.size); });
  return out;
}

OwnerFiles owner_files_of(const Tree& tree, NodeId id) {
  OwnerFiles o;
  o.root = id;
  o.files = files_under_node(tree, id);
  std::vector<NodeId> ids;
  ids.reserve(o.files.size());
  for (const auto& f : o.files) ids.push_back(f.first);
  // Built from the same ids in the same order, so path i belongs to files[i]; count_owners relies
  // on this.
  o.paths = PathTable(tree, ids);
  return o;
}

OwnersResult count_owners(const Tree& tree, NodeId id, OwnersJob& progress,
                          const OwnerCalls& calls) {
  return count_owners(owner_files_of(tree, id), progress, calls);
}

OwnersResult count_owners(const OwnerFiles& of, OwnersJob& progress, const OwnerCalls& calls) {
  OwnersResult r;
  r.root = of.root;
  const auto& files = of.files;
  progress.total.store(files.size());
  // One slot per file lets the threads write without a lock. A slot left empty means a failed or
  // cancelled read.
  std::vector<std::optional<std::string>> keys(files.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size(), 64),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        if (!progress.cancel.load(std::memory_order_relaxed))
                          if (auto k = calls.key_of(of.paths.bytes(i))) keys[i] = std::move(*k);
                        // Skipped files are counted too, so done still reaches total after a
                        // cancel.
                        progress.done.fetch_add(1, std::memory_order_relaxed);
                      }
                    });
  // Maps a key to its row. Merging on one thread keeps the numbering independent of how the
  // parallel reads were scheduled.
  std::map<std::string, uint16_t, std::less<>> index;
  r.owner_map.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!keys[i]) {
      ++r.unreadable;
      continue;
    }
    auto it = index.find(*keys[i]);
    if (it == index.end()) {
      // An account past the width of the owner index has no index to be listed under, so its
      // files are counted as not read rather than given another account's number.
      if (r.rows.size() >= kMaxOwners) {
        ++r.unreadable;
        continue;
      }
      const auto owner = static_cast<uint16_t>(r.rows.size());
      std::optional<std::string> name = calls.name_of(*keys[i]);
      r.rows.push_back({owner, name ? *name : translate("ow.gone", {{"sid", *keys[i]}}), 0, 0});
      it = index.emplace(*keys[i], owner).first;
    }
    // The owner index is also the row's position, but only until the sort below; afterwards match
    // on the row's owner field.
    OwnerRow& row = r.rows[it->second];
    row.bytes += files[i].second;
    row.files += 1;
    r.owner_map.emplace_back(files[i].first, it->second);
  }
  std::stable_sort(r.rows.begin(), r.rows.end(),
                   [](const OwnerRow& a, const OwnerRow& b) { return a.bytes > b.bytes; });
  return r;
}

void finish_owners_job(OwnersJob& job, OwnersResult result) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job.started)
          .count();
  job.finish({std::make_shared<const OwnersResult>(std::move(result)), ms});
}

std::vector<NodeId> owner_file_ids(const OwnersResult& result, uint16_t owner) {
  std::vector<NodeId> ids;
  for (const auto& [id, o] : result.owner_map)
    if (o == owner) ids.push_back(id);
  return ids;
}

// With larger as the ordering, the top of the heap is the smallest file kept, the one to drop
// next.
LargestFiles::LargestFiles(size_t limit) : limit_(limit), heap_(larger) {}

void LargestFiles::add(const Tree& tree, NodeId id) {
  // Most files are smaller than the smallest kept, so a full heap is rarely touched.
  if (limit_ == 0 || id >= tree.node_count()) return;
  const Pair p{tree.node(id).size, id};
  // With limit 2 and sizes 9 and 5 kept, a 3 stops here, while a 7 goes in and the 5 is popped.
  if (heap_.size() >= limit_ && !larger(p, heap_.top())) return;
  heap_.push(p);
  if (heap_.size() > limit_) heap_.pop();
}

std::vector<NodeId> LargestFiles::take() {
  std::vector<NodeId> ids(heap_.size());
  // The heap gives the smallest first, so the list is filled from its end. This empties the heap.
  for (size_t i = heap_.size(); i-- > 0;) {
    ids[i] = heap_.top().second;
    heap_.pop();
  }
  return ids;
}

std::vector<NodeId> files_of_owner(const Tree& tree, const OwnersResult& result, uint16_t owner,
                                   size_t limit) {
  // Files are ranked by their sizes in the tree given here, not by those summed in the count.
  LargestFiles top(limit);
  for (const auto& [id, o] : result.owner_map)
    if (o == owner) top.add(tree, id);
  return top.take();
}

}  // namespace kv
