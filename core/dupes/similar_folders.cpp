/*
 * Searches a tree for pairs of folders that hold much the same files, and compares two given
 * folders path by path. In the search, files of equal name and size vote for the folders above
 * them, and quick digests read from disk then check the candidates. It works on a copy of the tree
 * that is gone before reading starts, and visits the tree again for the final paths. The
 * comparison lists the files of both sides, sorts them by relative path and joins the lists in one
 * pass. Zones are tested only against zero, and an id beyond the zone vector counts as zero.
 */
#include "core/dupes/similar_folders.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/advice/zones.h"
#include "core/frame/clock.h"
#include "core/frame/log.h"
#include "core/index/subtree_walk.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

uint8_t zone_of(const std::vector<uint8_t>& zones, NodeId id) {
  return id < zones.size() ? zones[id] : uint8_t{0};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so README and readme get one key while other bytes count as they are.
// A collision may add a false vote; the candidates' files are matched by their real paths
// afterwards.
uint64_t name_key(std::string_view name) {
  uint64_t h = 0;
  for (unsigned char c : name)
    h = (h + static_cast<uint8_t>(ascii_lower(static_cast<char>(c)))) * 0xf1357aea2e62a9c5ull;
  return std::rotl(h, 26);
}

// Follows the parent links from n, which is not tested itself: a folder is not its own ancestor.
bool is_ancestor(const Tree& t, NodeId anc, NodeId n) {
  for (NodeId p = t.node(n).parent; p != kNoNode && p < t.node_count(); p = t.node(p).parent)
    if (p == anc) return true;
  return false;
}

// Mixes device and inode into 64 bits so that the values can be added up: compare_folder_pair sums
// them, which gives one value for a set of files in whatever order they come.
uint64_t identity_print(const os::FileStamp& s) {
  uint64_t x = s.dev * 0x9E3779B97F4A7C15ull ^ s.ino;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<FilePair> folder_file_pairs(const Tree& tree, NodeId a, NodeId b,
                                        const std::vector<uint8_t>& zones) {
  return folder_file_pairs(folder_pair_files(tree, a, b, zones));
}

// Collects the live files below both folders. Slots 0 and 1 of `paths` are the folders themselves
// and file k has slot k + 2; files before `in_a` belong to a, the rest to b. With 3 files in a,
// the first file of b is files[3] with path slot 5. The two folders are entered even if they are
// links or lie in a zone. If either id is outside the tree, the result is empty.
FolderPairFiles folder_pair_files(const Tree& tree, NodeId a, NodeId b,
                                  const std::vector<uint8_t>& zones) {
  FolderPairFiles out;
  std::vector<NodeId> ids{a, b};
  for (const NodeId folder : {a, b}) {
    // This holds for a == b too: the value set in the first round is overwritten in the second.
    if (folder == b) out.in_a = out.files.size();
    if (folder >= tree.node_count()) continue;
    // The walk of folder_file_map, so that a later name that folds onto an earlier one wins.
    std::vector<NodeId> stack{folder};
    while (!stack.empty()) {
      const NodeId cur = stack.back();
      stack.pop_back();
      const Node& n = tree.node(cur);
      if (!n.is_dir() || n.first_child == kNoNode) continue;
      for (uint32_t k = 0; k < n.child_count; ++k) {
        const NodeId c = n.first_child + k;
        const Node& cn = tree.node(c);
        if (!cn.is_live() || zone_of(zones, c) != 0 || cn.is_reparse()) continue;
        if (cn.is_dir()) {
          stack.push_back(c);
        } else {
          out.files.push_back(FileRef{c, cn.size});
          out.mtimes.push_back(cn.mtime);
          ids.push_back(c);
        }
      }
    }
  }
  if (a >= tree.node_count() || b >= tree.node_count()) return FolderPairFiles{};
  out.paths = PathTable(tree, ids);
  return out;
}

std::vector<uint8_t> zones_of_pair(const Tree& tree, NodeId a, NodeId b) {
  std::vector<uint8_t> zones = zones_of_subtree(tree, a);
  if (b != a) {
    const std::vector<uint8_t> of_b = zones_of_subtree(tree, b);
    // The walks ask only whether the value is zero, so the merged bits need not be a zone value of
    // their own.
    for (size_t i = 0; i < zones.size() && i < of_b.size(); ++i) zones[i] |= of_b[i];
  }
  return zones;
}

FolderFileList folder_file_list(const FolderPairFiles& f, bool of_b, const PathStyle& style) {
  FolderFileList out;
  if (f.paths.size() == 0) return out;
  const size_t first = of_b ? f.in_a : 0, end = of_b ? f.files.size() : f.in_a;
  std::string (*fold)(std::string_view) = nullptr;
  if (style.fold_case) fold = [](std::string_view s) { return lower_text(s); };
  out.resize(end - first);
  // Each task writes its own slots of `out`, so no lock is needed.
  tbb::parallel_for(tbb::blocked_range<size_t>(first, end, 1024), [&](const auto& r) {
    for (size_t k = r.begin(); k != r.end(); ++k)
      out[k - first] = {f.paths.relative(k + 2, of_b ? 1 : 0, style.sep, fold), f.files[k]};
  });
  // By path, and among equal paths the later one in the walk's order last, which is kept.
  std::vector<uint32_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const int c = out[x].first.compare(out[y].first);
    return c != 0 ? c < 0 : x < y;
  });
  FolderFileList sorted;
  sorted.reserve(out.size());
  for (size_t i = 0; i < order.size(); ++i) {
    auto& e = out[order[i]];
    // Paths that fold to one, such as A.txt and a.txt, stand next to each other here; the entry
    // takes the later file. join_lists relies on the result: paths ascending, and none twice.
    if (!sorted.empty() && sorted.back().first == e.first)
      sorted.back().second = e.second;
    else
      sorted.push_back(std::move(e));
  }
  return sorted;
}

FolderPairLists folder_pair_lists(const FolderPairFiles& f) {
  FolderPairLists out;
  tbb::parallel_invoke([&] { out.a = folder_file_list(f, false); },
                       [&] { out.b = folder_file_list(f, true); });
  return out;
}

namespace {

// Walks both lists in path order together: `on(a, b)` sees each path of either side, with a null
// for the side that lacks it.
using ListEntry = FolderFileList::value_type;

template <class On>
void join_lists(const FolderPairLists& l, On on) {
  const ListEntry* none = nullptr;
  size_t i = 0, j = 0;
  while (i < l.a.size() || j < l.b.size()) {
    // A finished side counts as the greater one, so the other runs out alone. For a = {x, y} and b
    // = {y, z} the calls are (x, null), (y, y) and (null, z).
    const int c = i == l.a.size() ? 1 : j == l.b.size() ? -1 : l.a[i].first.compare(l.b[j].first);
    if (c < 0) {
      on(&l.a[i++], none);
    } else if (c > 0) {
      on(none, &l.b[j++]);
    } else {
      on(&l.a[i++], &l.b[j++]);
    }
  }
}

}  // namespace

std::vector<FilePair> folder_file_pairs(const FolderPairFiles& f) {
  return folder_file_pairs(f, folder_pair_lists(f));
}

// The lists must come from the same `f`, as slot.at throws for an id that is not in its table.
std::vector<FilePair> folder_file_pairs(const FolderPairFiles& f, const FolderPairLists& lists) {
  // Each file's slot in the table, to reach its path and time from the list's reference.
  std::unordered_map<NodeId, size_t> slot;
  slot.reserve(f.files.size());
  // An id occurs twice when one folder lies inside the other. emplace then keeps the first slot,
  // which stands for the same node as the second.
  for (size_t k = 0; k < f.files.size(); ++k) slot.emplace(f.files[k].id, k);
  std::vector<FilePair> out;
  join_lists(lists, [&](const ListEntry* a, const ListEntry* b) {
    if (!a || !b || a->second.size != b->second.size) return;
    const FileRef& fa = a->second;
    const FileRef& fb = b->second;
    const size_t ka = slot.at(fa.id), kb = slot.at(fb.id);
    out.push_back({f.paths.bytes(ka + 2), f.paths.bytes(kb + 2), fa.size, fa.id, fb.id,
                   f.mtimes[ka], f.mtimes[kb]});
  });
  return out;
}

// The result is indexed by node id over the whole tree and filled for folders only; `start` must
// be a valid id. A link given as `start` is entered, while a linked folder below it keeps size
// zero.
std::vector<uint64_t> folder_sizes_without_zones(const Tree& tree, NodeId start,
                                                 const std::vector<uint8_t>& zones) {
  std::vector<uint64_t> sizes(tree.node_count(), 0);
  std::vector<NodeId> order, stack{start};
  while (!stack.empty()) {
    const NodeId cur = stack.back();
    stack.pop_back();
    order.push_back(cur);
    const Node& n = tree.node(cur);
    if (!n.is_dir() || (cur != start && n.is_reparse())) continue;
    for (uint32_t k = 0; k < n.child_count; ++k) {
      const NodeId c = n.first_child + k;
      const Node& cn = tree.node(c);
      if (!cn.is_live() || zone_of(zones, c) != 0) continue;
      if (cn.is_dir())
        stack.push_back(c);
      else
        sizes[cur] += cn.size;
    }
  }
  // Children come after their parents in `order`, so a backward pass adds each folder to its
  // parent once it is complete.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (*it != start) sizes[tree.node(*it).parent] += sizes[*it];
  return sizes;
}

// Drops a pair when another pair has a folder above each of its two, in either orientation: (/x,
// /y) removes (/x/p, /y/q), but (/x/p, /y) stays, as /y is not above itself. Dropped pairs still
// count as outer ones, which does no harm because whatever encloses them encloses the inner pair
// too. The order is kept, and the work grows with the square of the number of pairs.
std::vector<ScoredFolderPair> drop_nested_pairs(const Tree& tree,
                                                std::vector<ScoredFolderPair> pairs) {
  std::vector<bool> drop(pairs.size(), false);
  for (size_t i = 0; i < pairs.size(); ++i)
    for (size_t j = 0; j < pairs.size() && !drop[i]; ++j) {
      if (i == j) continue;
      const auto& p = pairs[i];
      const auto& q = pairs[j];
      // A folder paired with itself would otherwise remove a pair that lies wholly below it.
      if (q.a == q.b) continue;
      if ((is_ancestor(tree, q.a, p.a) && is_ancestor(tree, q.b, p.b)) ||
          (is_ancestor(tree, q.b, p.a) && is_ancestor(tree, q.a, p.b)))
        drop[i] = true;
    }
  std::vector<ScoredFolderPair> out;
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!drop[i]) out.push_back(pairs[i]);
  return out;
}

// Takes from the tree what candidates_of_votes needs, so that scoring runs without it. The arrays
// are indexed by id - start, and start has kNoNode as its parent. The walk must reach a folder
// before its children, because the parent's `counted` mark is read for each node.
FolderVotes folder_votes(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                         const SimFolderParams& params) {
  FolderVotes v;
  v.start = start;
  if (start >= tree.node_count()) return v;
  const size_t span = tree.node_count() - start;
  v.parent.assign(span, kNoNode);
  v.names.assign(span, 0);
  v.sizes.assign(span, 0);
  // Whether a node's bytes count in its folder's size: as folder_sizes_without_zones has it,
  // zones are left out and a linked folder is not entered.
  std::vector<uint8_t> counted(span, 0);
  std::vector<NodeId> folders;
  walk_subtree_linear(tree, start, [&](NodeId id, const Node& n) {
    const size_t i = id - start;
    if (id != start) {
      const NodeId p = n.parent;
      v.parent[i] = p;
      const size_t pi = p - start;
      // A folder that is shut out leaves everything below it uncounted, since each child looks at
      // its parent's mark.
      const bool parent_open = counted[pi] && (p == start || !tree.node(p).is_reparse());
      if (parent_open && zone_of(zones, id) == 0) {
        if (n.is_dir())
          counted[i] = 1;
        else
          v.sizes[pi] += n.size;
      }
    } else {
      counted[i] = 1;
    }
    if (n.is_dir()) {
      v.names[i] = name_key(tree.name_bytes(id));
      folders.push_back(id);
      return true;
    }
    if (n.size >= params.min_file && zone_of(zones, id) == 0 && !n.is_reparse())
      v.voters.push_back({name_key(tree.name_bytes(id)), n.size, id});
    return false;
  });
  // Folders were listed parents first, so going backward a subtotal is complete before it is added
  // to the parent.
  for (size_t k = folders.size(); k-- > 0;) {
    const NodeId f = folders[k];
    if (f != start && counted[f - start])
      v.sizes[v.parent[f - start] - start] += v.sizes[f - start];
  }
  return v;
}

namespace {

// Works like is_ancestor over the copied parent links and ends at start, whose parent is kNoNode.
bool is_ancestor_in(const FolderVotes& v, NodeId anc, NodeId n) {
  for (NodeId p = v.parent[n - v.start]; p != kNoNode; p = v.parent[p - v.start])
    if (p == anc) return true;
  return false;
}

}  // namespace

std::vector<ScoredFolderPair> candidates_of_votes(const FolderVotes& v,
                                                  const SimFolderParams& params) {
  if (v.parent.empty()) return {};
  std::vector<FolderVotes::Voter> voters = v.voters;
  std::sort(voters.begin(), voters.end(), [](const auto& a, const auto& b) {
    return a.key != b.key ? a.key < b.key : a.size != b.size ? a.size < b.size : a.id < b.id;
  });
  const NodeId start = v.start;
  auto up = [&](NodeId n) { return v.parent[n - start]; };
  std::unordered_map<uint64_t, uint64_t> shared;
  for (size_t i = 0; i < voters.size();) {
    size_t j = i + 1;
    while (j < voters.size() && voters[j].key == voters[i].key && voters[j].size == voters[i].size)
      ++j;
    const size_t count = j - i;
    // A group of n files makes n(n - 1) / 2 pairs, 45 for ten files, so a name and size found more
    // than max_name_group times casts no vote.
    if (count >= 2 && count <= params.max_name_group)
      for (size_t x0 = i; x0 < j; ++x0)
        for (size_t y0 = x0 + 1; y0 < j; ++y0) {
          NodeId x = voters[x0].id, y = voters[y0].id;
          // Climbs both sides in step and credits the file's size to each pair of folders. It goes
          // on only while the folder names agree: for p/src/a.c and q/src/a.c it credits (p/src,
          // q/src), goes up because both are src, credits (p, q) and stops. Meeting in a common
          // folder ends the climb without a vote for it.
          for (;;) {
            x = up(x);
            y = up(y);
            if (x == kNoNode || y == kNoNode || x == y) break;
            // The smaller id goes into the upper half, so (x, y) and (y, x) share one entry.
            shared[uint64_t{std::min(x, y)} << 32 | std::max(x, y)] += voters[i].size;
            if (x == start || y == start) break;
            if (v.names[x - start] != v.names[y - start]) break;
          }
        }
    i = j;
  }
  std::vector<std::pair<uint64_t, uint64_t>> by_pair(shared.begin(), shared.end());
  // The hash map has no order to rely on; sorting by ids fixes the order of pairs that later tie
  // on shared bytes.
  std::sort(by_pair.begin(), by_pair.end());
  std::vector<ScoredFolderPair> pairs;
  for (const auto& [ab, s] : by_pair) {
    const auto a = static_cast<NodeId>(ab >> 32), b = static_cast<NodeId>(ab & 0xFFFFFFFFu);
    const uint64_t A = v.sizes[a - start], B = v.sizes[b - start];
    // Sizes of 100 and 80 with 60 shared give a union of 120 and a similarity of 0.5. A file with
    // several partners votes more than once, so s can exceed A + B; the union is then held at 1
    // instead of wrapping.
    const uint64_t uni = std::max<uint64_t>(A + B > s ? A + B - s : 0, 1);
    const double sim = static_cast<double>(s) / static_cast<double>(uni);
    if (s < params.min_shared || sim < params.ratio) continue;
    // The sizes of a folder and of one inside it overlap, so the union above has no meaning for
    // them.
    if (is_ancestor_in(v, a, b) || is_ancestor_in(v, b, a)) continue;
    pairs.push_back({s, uni, sim, A, B, a, b});
  }
  // Nested pairs go by the rule of drop_nested_pairs, and before the limit is applied, so that
  // they take no place from other candidates.
  std::vector<bool> drop(pairs.size(), false);
  for (size_t i = 0; i < pairs.size(); ++i)
    for (size_t j = 0; j < pairs.size() && !drop[i]; ++j) {
      if (i == j) continue;
      const auto& p = pairs[i];
      const auto& q = pairs[j];
      if (q.a == q.b) continue;
      if ((is_ancestor_in(v, q.a, p.a) && is_ancestor_in(v, q.b, p.b)) ||
          (is_ancestor_in(v, q.b, p.a) && is_ancestor_in(v, q.a, p.b)))
        drop[i] = true;
    }
  std::vector<ScoredFolderPair> kept;
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!drop[i]) kept.push_back(pairs[i]);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& p, const auto& q) { return p.shared > q.shared; });
  if (kept.size() > params.candidate_limit) kept.resize(params.candidate_limit);
  return kept;
}

std::vector<ScoredFolderPair> similar_folder_candidates(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        const SimFolderParams& params) {
  return candidates_of_votes(folder_votes(tree, start, zones, params), params);
}

// Walks each distinct folder once, however many pairs name it. In `paths`, slot first[i] is folder
// i itself and its file k has slot first[i] + 1 + k. The folders stay sorted, which the binary
// search in file_pairs_of needs.
FolderFiles folder_files_of(const Tree& tree, std::vector<NodeId> folders,
                            const std::vector<uint8_t>& zones) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  FolderFiles out;
  std::vector<NodeId> ids;
  for (NodeId f : folders) {
    if (f >= tree.node_count()) continue;
    out.folders.push_back(f);
    out.first.push_back(ids.size());
    ids.push_back(f);
    std::vector<FolderFiles::File> files;
    // The same files as folder_file_map takes: links, zones and removed nodes are left out,
    // with everything below them.
    walk_subtree_linear(tree, f, [&](NodeId id, const Node& n) {
      if (id == f) return n.is_dir();
      if (zone_of(zones, id) != 0 || n.is_reparse()) return false;
      if (n.is_dir()) return true;
      files.push_back({id, n.size, n.mtime});
      ids.push_back(id);
      return false;
    });
    out.files.push_back(std::move(files));
  }
  out.paths = PathTable(tree, ids);
  return out;
}

// Pairs files of equal relative path and size from the collected data, without the tree, in path
// order. For a folder at slot 5, file 2 has slot 8. The result is empty when either folder was not
// collected.
std::vector<FilePair> file_pairs_of(const FolderFiles& ff, NodeId a, NodeId b,
                                    const PathStyle& style) {
  auto index_of = [&](NodeId f) -> std::optional<size_t> {
    auto it = std::lower_bound(ff.folders.begin(), ff.folders.end(), f);
    if (it == ff.folders.end() || *it != f) return std::nullopt;
    return static_cast<size_t>(it - ff.folders.begin());
  };
  const auto ia = index_of(a), ib = index_of(b);
  if (!ia || !ib) return {};
  auto fold = style.fold_case ? &lower_text : nullptr;
  auto map_of = [&](size_t fi) {
    std::map<std::string, size_t> m;
    const size_t base = ff.first[fi];
    // Where two paths fold to one the later file replaces the earlier, as in folder_file_list.
    for (size_t k = 0; k < ff.files[fi].size(); ++k)
      m.insert_or_assign(ff.paths.relative(base + 1 + k, base, style.sep, fold), k);
    return m;
  };
  const auto ma = map_of(*ia), mb = map_of(*ib);
  std::vector<FilePair> out;
  for (const auto& [rel, ka] : ma) {
    auto it = mb.find(rel);
    if (it == mb.end()) continue;
    const FolderFiles::File& fa = ff.files[*ia][ka];
    const FolderFiles::File& fb = ff.files[*ib][it->second];
    if (fa.size != fb.size) continue;
    out.push_back({ff.paths.bytes(ff.first[*ia] + 1 + ka),
                   ff.paths.bytes(ff.first[*ib] + 1 + it->second), fa.size, fa.id, fb.id, fa.mtime,
                   fb.mtime});
  }
  return out;
}

// Pairs with the same identity sums on their two sides, in either order, count as the same files
// seen under other paths. The one whose ordered paths compare lower is kept, in the slot of the
// first. Paths are built only when two pairs meet this way.
std::vector<ScoredFolderPair> drop_twin_pairs(std::vector<ScoredFolderPair> pairs,
                                              const std::function<std::string(NodeId)>& path_of) {
  auto paths = [&](const ScoredFolderPair& p) {
    std::string a = path_of(p.a), b = path_of(p.b);
    return a < b ? std::make_pair(std::move(a), std::move(b))
                 : std::make_pair(std::move(b), std::move(a));
  };
  std::map<std::pair<uint64_t, uint64_t>, size_t> first;  // the files' identities -> slot in out
  std::vector<ScoredFolderPair> out;
  for (ScoredFolderPair& p : pairs) {
    const auto key = std::minmax(p.a_files, p.b_files);
    // Without a matching file both sums are zero, and unrelated pairs would fall together under
    // that key.
    if (p.shared == 0) {
      out.push_back(p);
      continue;
    }
    auto [it, fresh] = first.try_emplace({key.first, key.second}, out.size());
    if (fresh)
      out.push_back(p);
    else if (paths(p) < paths(out[it->second]))
      out[it->second] = p;
  }
  return out;
}

// Scores a candidate again by content. Quick digests decide, so above 128 KiB a match means equal
// size and equal first and last 64 KiB. `run` gathers the read and hit counts of the whole search,
// and its totals are copied to `progress` after each pair of files.
std::optional<ScoredFolderPair> compare_folder_pair(const Candidate& c, HashCache& cache,
                                                    std::mutex& cache_mutex, JobProgress& progress,
                                                    JobProgress& run, double ratio) {
  uint64_t shared = 0, a_files = 0, b_files = 0;
  for (const FilePair& p : c.files) {
    // After a cancel the remaining files are skipped; the partial score is thrown away by
    // sim_folders_thread_main.
    if (progress.cancelled.load()) continue;
    os::FileStamp sa, sb;
    auto da = cached_quick_hash(p.path_a, p.size, cache, cache_mutex, run, &sa);
    std::optional<Digest> db;
    if (da) db = cached_quick_hash(p.path_b, p.size, cache, cache_mutex, run, &sb);
    // Two names of one file free nothing when one goes: they share no space.
    const bool one_file = da && db && sa.dev == sb.dev && sa.ino == sb.ino;
    if (da && db && *da == *db && !one_file) {
      shared += p.size;
      a_files += identity_print(sa);
      b_files += identity_print(sb);
    }
    // Counted even when a file could not be read, so that done_bytes still reaches total_bytes.
    progress.done_bytes.fetch_add(p.size);
    progress.read_bytes.store(run.read_bytes.load());
    progress.cache_hits.store(run.cache_hits.load());
  }
  ScoredFolderPair out = c.pair;
  out.shared = shared;
  out.a_files = a_files;
  out.b_files = b_files;
  out.union_bytes = std::max<uint64_t>(
      out.a_bytes + out.b_bytes > shared ? out.a_bytes + out.b_bytes - shared : 0, 1);
  out.similarity = static_cast<double>(shared) / static_cast<double>(out.union_bytes);
  if (out.similarity < ratio) return std::nullopt;
  return out;
}

// The job is marked as running before a thread exists, so a status read in between does not see it
// idle.
std::shared_ptr<SimJob> new_sim_folders_job(uint64_t generation) {
  auto job = std::make_shared<SimJob>();
  job->generation = generation;
  job->running.store(true);
  return job;
}

void finish_sim_folders_job(SimJob& job, std::vector<SimFolderPair> pairs) {
  job.finish({std::move(pairs), ms_since(job.start)});
}

void sim_folders_thread_main(std::shared_ptr<SimJob> job, TreeAccess access, NodeId start) {
  const SimFolderParams params;
  job->progress.stage.store(1);
  // The votes and the files of the candidate folders come from one copy of the tree; the copy
  // is dropped before any file is read.
  std::vector<Candidate> candidates;
  bool in_tree = true;
  std::vector<ScoredFolderPair> scored;
  FolderFiles files;
  access.with_copy([&](const Tree& tree) {
    if (start >= tree.node_count()) {
      in_tree = false;
      return;
    }
    const std::vector<uint8_t> zones = access.zones(tree);
    scored = candidates_of_votes(folder_votes(tree, start, zones, params), params);
    std::vector<NodeId> folders;
    for (const ScoredFolderPair& p : scored) {
      folders.push_back(p.a);
      folders.push_back(p.b);
    }
    if (!folders.empty()) files = folder_files_of(tree, folders, zones);
  });
  if (!in_tree) return finish_sim_folders_job(*job, {});
  for (ScoredFolderPair& p : scored) candidates.push_back({p, file_pairs_of(files, p.a, p.b)});
  files = {};
  const std::string path = hash_cache_path();
  HashCache cache = load_hash_cache(path);
  std::mutex cache_mutex;
  uint64_t total = 0;
  for (const Candidate& c : candidates)
    for (const FilePair& p : c.files) total += p.size;
  // The total is stored before stage 2, so a reader that sees that stage also finds the total.
  job->progress.total_bytes.store(total);
  job->progress.stage.store(2);
  JobProgress run;
  std::vector<std::optional<ScoredFolderPair>> checked(candidates.size());
  tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t i) {
    // Each candidate has its own slot in `checked`, so only the cache needs the mutex, and the
    // results keep the candidates' order.
    checked[i] =
        compare_folder_pair(candidates[i], cache, cache_mutex, job->progress, run, params.ratio);
  });
  std::vector<ScoredFolderPair> found;
  for (auto& c : checked)
    if (c) found.push_back(*c);
  job->progress.stage.store(3);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& p, const auto& q) { return p.shared > q.shared; });
  // A cancelled run ends with no rows, before the cache is saved or the tree visited again.
  if (job->progress.cancelled.load()) return finish_sim_folders_job(*job, {});
  {
    // A failed save is ignored, as its cost is only that files are hashed again in a later run.
    std::lock_guard lk(cache_mutex);
    (void)save_hash_cache(cache, path);
  }
  std::vector<SimFolderPair> rows;
  access.with_tree([&](const Tree& tree) {
    found = drop_twin_pairs(std::move(found), [&](NodeId id) { return node_path_bytes(tree, id); });
    found = drop_nested_pairs(tree, std::move(found));
    for (size_t k = 0; k < found.size() && k < params.result_limit; ++k) {
      const ScoredFolderPair& p = found[k];
      rows.push_back({p.a, p.b, full_path(tree, p.a), full_path(tree, p.b), p.similarity, p.shared,
                      p.a_bytes, p.b_bytes});
    }
  });
  char line[200];
  std::snprintf(
      line, sizeof line, "%zu candidates -> %zu pairs, read %.2f GB, %llu cache hits, %.0f ms",
      candidates.size(), rows.size(),
      static_cast<double>(job->progress.read_bytes.load()) / 1073741824.0,
      static_cast<unsigned long long>(job->progress.cache_hits.load()), ms_since(job->start));
  log_line("simfolders", line);
  finish_sim_folders_job(*job, std::move(rows));
}

void start_sim_folders_thread(std::shared_ptr<SimJob> job, TreeAccess access, NodeId start) {
  try {
    // `job` is copied, not moved, because the handler below must still finish it when no thread
    // can be created. The detached thread keeps the job alive through its own reference.
    std::thread(sim_folders_thread_main, job, std::move(access), start).detach();
  } catch (const std::system_error& e) {
    log_line("simfolders", std::string("the search could not start: ") + e.what());
    finish_sim_folders_job(*job, {});
  }
}

// Two files of 100000 bytes are settled by the quick digests, which cover them whole; two of
// 200000 go on to the full digests unless both names lead to one inode. The full step gets the
// stamps of the quick step, so a file changed in between gives false, as does a failed read.
bool same_file_content(const FilePair& p, HashCache& cache, std::mutex& cache_mutex,
                       JobProgress& progress) {
  os::FileStamp sa, sb;
  auto da = cached_quick_hash(p.path_a, p.size, cache, cache_mutex, progress, &sa);
  if (!da) return false;
  auto db = cached_quick_hash(p.path_b, p.size, cache, cache_mutex, progress, &sb);
  if (!db || *da != *db) return false;
  if (p.size <= kQuickWhole || (sa.dev == sb.dev && sa.ino == sb.ino)) return true;
  auto fa = cached_full_hash(p.path_a, sa, cache, cache_mutex, progress);
  if (!fa) return false;
  auto fb = cached_full_hash(p.path_b, sb, cache, cache_mutex, progress);
  return fb && *fa == *fb;
}

FolderCompare compare_folders(const Tree& tree, NodeId a, NodeId b,
                              const std::vector<uint8_t>& zones, const SameContent& same) {
  return compare_folders(folder_pair_files(tree, a, b, zones), same);
}

FolderCompare compare_folders(const FolderPairFiles& files, const SameContent& same) {
  // The temporary lists live until the inner call returns, which is long enough because the result
  // holds copies of the paths.
  return compare_folders(folder_pair_lists(files), same);
}

FolderCompare compare_folders(const FolderPairLists& lists, const SameContent& same) {
  FolderCompare out;
  // Each bucket's entries in path order, as references; only the 50 largest are copied out, the
  // largest first and equal sizes in path order.
  using Entry = std::pair<uint64_t, const std::string*>;
  std::array<std::vector<Entry>, 4> entries;
  std::array<CompareBucket*, 4> buckets{&out.only_a, &out.only_b, &out.differ, &out.same};
  auto add = [&](size_t k, const std::string& rel, uint64_t bytes) {
    buckets[k]->count += 1;
    buckets[k]->bytes += bytes;
    entries[k].push_back({bytes, &rel});
  };
  // `same` is asked only for equal sizes, so unequal ones are settled without it. A differing file
  // counts with its larger size: 10 and 30 bytes add 30.
  join_lists(lists, [&](const ListEntry* a, const ListEntry* b) {
    if (!b) {
      add(0, a->first, a->second.size);
    } else if (!a) {
      add(1, b->first, b->second.size);
    } else if (a->second.size == b->second.size && same(a->second.id, b->second.id)) {
      add(3, a->first, a->second.size);
    } else {
      add(2, a->first, std::max(a->second.size, b->second.size));
    }
  });
  constexpr size_t kTop = 50;
  for (size_t k = 0; k < 4; ++k) {
    std::vector<uint32_t> order(entries[k].size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    const size_t top = std::min(kTop, order.size());
    // Sorts only the first `top` places; count and bytes already cover all entries. partial_sort
    // is not stable, so equal sizes are ordered by index, which is path order.
    std::partial_sort(order.begin(), order.begin() + top, order.end(), [&](uint32_t x, uint32_t y) {
      const uint64_t bx = entries[k][x].first, by = entries[k][y].first;
      return bx != by ? bx > by : x < y;
    });
    for (size_t i = 0; i < top; ++i)
      buckets[k]->top.push_back({*entries[k][order[i]].second, entries[k][order[i]].first});
  }
  return out;
}

}  // namespace kv
