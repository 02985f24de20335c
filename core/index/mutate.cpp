#include "core/index/mutate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/index/categories.h"

namespace kv {

namespace {

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint32_t sat_sub32(uint32_t a, uint64_t b) { return a > b ? static_cast<uint32_t>(a - b) : 0; }
uint32_t add32(uint32_t a, uint64_t b) {
  uint64_t s = static_cast<uint64_t>(a) + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// Extension ids of nodes that come from another list (a fresh walk uses the process-wide
// table, while the tree keeps the list it was built or loaded with) are re-mapped by text
// onto the tree's own list, which grows when needed, so saved indexes stay consistent.
class ExtRemap {
 public:
  ExtRemap(std::vector<std::string>& target, const std::vector<std::string>& source)
      : target_(target), source_(source) {
    if (target_.empty()) target_.emplace_back();
    for (size_t i = 1; i < target_.size(); ++i)
      by_text_.emplace(target_[i], static_cast<uint16_t>(i));
  }
  uint16_t map(uint16_t id) {
    if (id == 0 || id >= source_.size()) return 0;
    const std::string& text = source_[id];
    if (auto it = by_text_.find(text); it != by_text_.end()) return it->second;
    uint16_t out = 0;
    if (target_.size() < 4096) {
      out = static_cast<uint16_t>(target_.size());
      target_.push_back(text);
    }
    by_text_.emplace(text, out);
    return out;
  }

 private:
  std::vector<std::string>& target_;
  const std::vector<std::string>& source_;
  std::unordered_map<std::string, uint16_t> by_text_;
};

// The folder categories computed level by level from the deepest up, the folders of one level
// side by side, each gathering its own children's sums. That gives what the one-by-one pass
// from the highest id down gives as long as every live node lies in its parent's child range
// and above its parent (walks and loaded indexes keep to that); false, with nothing changed,
// for any other tree.
bool categorize_by_levels(Tree& tree) {
  const size_t n = tree.nodes.size();
  const auto& nodes = tree.nodes;
  const bool sound = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, n, 8192), true,
      [&](const tbb::blocked_range<size_t>& r, bool ok) {
        for (size_t k = r.begin(); ok && k < r.end(); ++k) {
          const Node& nd = nodes[k];
          if (!nd.is_live() || nd.parent == kNoNode) continue;
          if (nd.parent >= k) return false;
          const Node& p = nodes[nd.parent];
          if (p.first_child == kNoNode || k < p.first_child || k - p.first_child >= p.child_count)
            return false;
        }
        return ok;
      },
      [](bool x, bool y) { return x && y; });
  if (!sound) return false;

  // Folder slots in id order, counted per fixed chunk so the numbering does not depend on
  // how the work was split.
  constexpr size_t kChunk = 65536;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<uint32_t> chunk_base(chunks + 1, 0);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    uint32_t count = 0;
    for (size_t k = c * kChunk, e = std::min(n, k + kChunk); k < e; ++k)
      count += nodes[k].is_dir() ? 1 : 0;
    chunk_base[c + 1] = count;
  });
  for (size_t c = 0; c < chunks; ++c) chunk_base[c + 1] += chunk_base[c];
  const uint32_t folders = chunk_base[chunks];
  std::vector<uint32_t> slot(n, kNoNode), folder_id(folders);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    uint32_t next = chunk_base[c];
    for (size_t k = c * kChunk, e = std::min(n, k + kChunk); k < e; ++k)
      if (nodes[k].is_dir()) {
        slot[k] = next;
        folder_id[next++] = static_cast<uint32_t>(k);
      }
  });

  // Depth of every folder (parents come first in id order), then the folders grouped by depth.
  std::vector<uint32_t> depth(folders, 0);
  uint32_t deepest = 0;
  for (uint32_t f = 0; f < folders; ++f) {
    const Node& nd = nodes[folder_id[f]];
    if (nd.parent != kNoNode && slot[nd.parent] != kNoNode) depth[f] = depth[slot[nd.parent]] + 1;
    deepest = std::max(deepest, depth[f]);
  }
  std::vector<uint32_t> level_start(static_cast<size_t>(deepest) + 2, 0);
  for (uint32_t f = 0; f < folders; ++f) ++level_start[depth[f] + 1];
  for (size_t d = 0; d + 1 < level_start.size(); ++d) level_start[d + 1] += level_start[d];
  std::vector<uint32_t> by_level(folders);
  {
    std::vector<uint32_t> fill(level_start.begin(), level_start.end() - 1);
    for (uint32_t f = 0; f < folders; ++f) by_level[fill[depth[f]]++] = f;
  }

  std::vector<std::array<uint64_t, 10>> sums(folders);
  for (uint32_t d = deepest + 1; d-- > 0;) {
    tbb::parallel_for(tbb::blocked_range<uint32_t>(level_start[d], level_start[d + 1], 256),
                      [&](const tbb::blocked_range<uint32_t>& r) {
                        for (uint32_t i = r.begin(); i < r.end(); ++i) {
                          const uint32_t f = by_level[i];
                          const NodeId id = folder_id[f];
                          Node& nd = tree.nodes[id];
                          std::array<uint64_t, 10> mine{};
                          if (nd.first_child != kNoNode)
                            for (uint32_t j = 0; j < nd.child_count; ++j) {
                              const NodeId c = nd.first_child + j;
                              // The parent first: a node of someone else's range may be a
                              // folder of this level whose kind is being written right now.
                              if (c >= n || nodes[c].parent != id || !nodes[c].is_live()) continue;
                              const Node& ch = nodes[c];
                              if (!ch.is_dir()) {
                                mine[ch.category()] += ch.size;
                              } else {
                                const auto& theirs = sums[slot[c]];
                                for (int k = 0; k < 10; ++k) mine[k] += theirs[k];
                              }
                            }
                          sums[f] = mine;
                          if (nd.is_live()) nd.kind = folder_kind_of(mine);
                        }
                      });
  }
  return true;
}
}  // namespace

uint16_t folder_kind_of(const std::array<uint64_t, 10>& sums) {
  uint8_t best = 0;
  for (uint8_t c = 1; c < 10; ++c)
    if (sums[c] > sums[best]) best = c;
  if (sums[best] == 0) best = 0;
  return static_cast<uint16_t>(best << 12);
}

namespace {

// Whether a's path sorts before b's: name by name from the root, each by its bytes.
bool path_before(const Tree& tree, NodeId a, NodeId b) {
  auto chain = [&](NodeId id) {
    std::vector<NodeId> c;
    for (; id != kNoNode; id = tree.nodes[id].parent) c.push_back(id);
    return c;
  };
  const std::vector<NodeId> ca = chain(a), cb = chain(b);
  auto ia = ca.rbegin(), ib = cb.rbegin();
  for (; ia != ca.rend() && ib != cb.rend(); ++ia, ++ib)
    if (*ia != *ib)
      return tree.name_bytes(*ia) < tree.name_bytes(*ib) ||
             (tree.name_bytes(*ia) == tree.name_bytes(*ib) && *ia < *ib);
  return ca.size() < cb.size();
}

}  // namespace

void count_shared_blocks_once(Tree& tree, std::vector<LinkedName> names) {
  if (names.size() < 2) return;
  const size_t n = tree.nodes.size();
  std::erase_if(names, [&](const LinkedName& x) {
    if (x.id >= n) return true;
    const Node& nd = tree.nodes[x.id];
    return !nd.is_live() || nd.is_dir() || nd.parent == kNoNode;
  });
  std::sort(names.begin(), names.end(), [](const LinkedName& a, const LinkedName& b) {
    if (a.dev != b.dev) return a.dev < b.dev;
    if (a.ino != b.ino) return a.ino < b.ino;
    return a.id < b.id;
  });
  // What each folder loses, gathered first and passed up from the deepest id, so a folder that
  // holds many second names is walked up once, not once per name.
  std::map<NodeId, uint64_t> lost;
  for (size_t i = 0; i < names.size();) {
    size_t end = i + 1;
    while (end < names.size() && names[end].dev == names[i].dev && names[end].ino == names[i].ino)
      ++end;
    // The carrier is the name whose path sorts first, whichever order the walk met them in, so
    // two scans of the same folders agree on it.
    NodeId carrier = names[i].id;
    for (size_t k = i + 1; k < end; ++k)
      if (names[k].id != carrier && path_before(tree, names[k].id, carrier)) carrier = names[k].id;
    for (size_t k = i; k < end; ++k) {
      if (names[k].id == carrier) continue;
      Node& nd = tree.nodes[names[k].id];
      if (nd.alloc == 0) continue;
      lost[nd.parent] += nd.alloc;
      nd.alloc = 0;
    }
    i = end;
  }
  while (!lost.empty()) {
    const auto it = std::prev(lost.end());
    const NodeId id = it->first;
    const uint64_t amount = it->second;
    lost.erase(it);
    Node& nd = tree.nodes[id];
    nd.alloc = sat_sub(nd.alloc, amount);
    if (nd.parent != kNoNode && nd.parent < id) lost[nd.parent] += amount;
  }
}

void add_up_totals(Tree& tree) {
  for (size_t k = tree.nodes.size(); k-- > 1;) {
    const Node& c = tree.nodes[k];
    Node& p = tree.nodes[c.parent];
    p.size += c.size;
    p.alloc += c.alloc;
    p.files += c.is_dir() ? c.files : 1;
    p.dirs += c.is_dir() ? c.dirs + 1 : 0;
    if (c.mtime > p.mtime) p.mtime = c.mtime;
  }
}

void recount_totals(Tree& tree) {
  const size_t n = tree.nodes.size();
  for (Node& nd : tree.nodes) {
    if (!nd.is_dir() || !nd.is_live()) continue;
    nd.size = nd.alloc = 0;
    nd.files = nd.dirs = 0;
  }
  for (size_t k = n; k-- > 1;) {
    const Node& c = tree.nodes[k];
    if (!c.is_live() || c.parent >= k) continue;
    Node& p = tree.nodes[c.parent];
    if (!p.is_live()) continue;
    p.size += c.size;
    p.alloc += c.alloc;
    p.files = add32(p.files, c.is_dir() ? c.files : 1);
    p.dirs = add32(p.dirs, c.is_dir() ? uint64_t{c.dirs} + 1 : 0);
    if (c.mtime > p.mtime) p.mtime = c.mtime;
  }
}

void finalize_tree(Tree& tree) {
  const size_t n = tree.nodes.size();
  std::vector<uint32_t> order(n);
  // Size first, then id: a total order, so each folder's sort has one answer and the folders
  // can be sorted side by side in any order.
  const auto by_size = [&](uint32_t a, uint32_t b) {
    uint64_t sa = tree.nodes[a].size, sb = tree.nodes[b].size;
    return sa != sb ? sa > sb : a < b;
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 16384),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i)
                        order[i] = static_cast<uint32_t>(i);
                    });
  // Folders can be sorted side by side only while their child ranges are apart, which holds
  // when every child names the folder whose range holds it (walks and loaded indexes keep to
  // that); any other tree is sorted one folder after the other in id order.
  const auto sort_children = [&](size_t i) {
    const Node& p = tree.nodes[i];
    if (p.child_count < 2 || p.first_child == kNoNode) return;
    auto first = order.begin() + p.first_child;
    std::sort(first, first + p.child_count, by_size);
  };
  const bool apart = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, n, 4096), true,
      [&](const tbb::blocked_range<size_t>& r, bool ok) {
        for (size_t i = r.begin(); ok && i < r.end(); ++i) {
          const Node& p = tree.nodes[i];
          if (p.child_count < 2 || p.first_child == kNoNode) continue;
          if (p.first_child >= n || p.child_count > n - p.first_child) return false;
          for (uint32_t j = 0; j < p.child_count; ++j)
            if (tree.nodes[p.first_child + j].parent != i) return false;
        }
        return ok;
      },
      [](bool x, bool y) { return x && y; });
  if (apart) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i < r.end(); ++i) sort_children(i);
                      });
  } else {
    for (size_t i = 0; i < n; ++i) sort_children(i);
  }
  tree.child_order = std::move(order);

  if (!categorize_by_levels(tree)) {
    std::vector<uint32_t> slot(n, kNoNode);
    uint32_t folders = 0;
    for (size_t i = 0; i < n; ++i)
      if (tree.nodes[i].is_dir()) slot[i] = folders++;
    std::vector<std::array<uint64_t, 10>> sums(folders, std::array<uint64_t, 10>{});
    for (size_t k = n; k-- > 0;) {
      Node& nd = tree.nodes[k];
      if (!nd.is_live()) continue;
      uint32_t ps = (nd.parent != kNoNode && nd.parent < n) ? slot[nd.parent] : kNoNode;
      if (!nd.is_dir()) {
        if (ps != kNoNode) sums[ps][nd.category()] += nd.size;
        continue;
      }
      const auto& mine = sums[slot[k]];
      uint8_t best = 0;
      for (uint8_t c = 1; c < 10; ++c)
        if (mine[c] > mine[best]) best = c;
      if (mine[best] == 0) best = 0;
      nd.kind = static_cast<uint16_t>(best << 12);
      if (ps != kNoNode)
        for (int c = 0; c < 10; ++c) sums[ps][c] += mine[c];
    }
  }
  tree.finalized = true;
  ++tree.generation;
}

uint64_t remove_subtree(Tree& tree, NodeId id) {
  if (id == 0 || id >= tree.nodes.size() || !tree.nodes[id].is_live()) return 0;
  const Node& node = tree.nodes[id];
  const uint64_t size = node.size, alloc = node.alloc;
  const uint64_t files = node.is_dir() ? node.files : 1;
  const uint64_t dirs = node.is_dir() ? static_cast<uint64_t>(node.dirs) + 1 : 0;
  for (NodeId a = node.parent; a != kNoNode && a < tree.nodes.size(); a = tree.nodes[a].parent) {
    Node& an = tree.nodes[a];
    an.size = sat_sub(an.size, size);
    an.alloc = sat_sub(an.alloc, alloc);
    an.files = sat_sub32(an.files, files);
    an.dirs = sat_sub32(an.dirs, dirs);
  }
  std::vector<NodeId> stack{id};
  while (!stack.empty()) {
    NodeId cur = stack.back();
    stack.pop_back();
    Node& c = tree.nodes[cur];
    c.kind |= kRemovedMark;
    if (c.first_child == kNoNode) continue;
    for (uint32_t j = 0; j < c.child_count; ++j) stack.push_back(c.first_child + j);
  }
  ++tree.generation;
  return size;
}

uint64_t remove_children(Tree& tree, NodeId folder) {
  if (folder >= tree.nodes.size() || !tree.nodes[folder].is_live()) return 0;
  uint64_t sum = 0;
  const Node f = tree.nodes[folder];
  if (f.first_child != kNoNode)
    for (uint32_t j = 0; j < f.child_count; ++j) sum += remove_subtree(tree, f.first_child + j);
  ++tree.generation;
  return sum;
}

uint64_t detach_children_as_link(Tree& tree, NodeId folder) {
  uint64_t sum = 0;
  const Node f = tree.nodes[folder];
  if (f.first_child != kNoNode)
    for (uint32_t j = 0; j < f.child_count; ++j) sum += remove_subtree(tree, f.first_child + j);
  tree.nodes[folder].flags |= kFlagReparse;
  ++tree.generation;
  return sum;
}

GraftSums::GraftSums(const Tree& tree, NodeId folder)
    : folder_(folder), count_(tree.nodes.size()), next_(tree.nodes.size()) {
  slot_.assign(count_, kNoNode);
}

void GraftSums::step(const Tree& tree, size_t ids) {
  const size_t stop = ids == 0 || next_ - 1 < ids ? 1 : next_ - ids;
  for (size_t k = next_; k-- > stop;) {
    const Node& nd = tree.nodes[k];
    if (!nd.is_live() || nd.parent == kNoNode || nd.parent >= count_) continue;
    // The folder's own subtree is what the graft replaces: it is left out of its ancestors.
    if (k == folder_) continue;
    const uint32_t mine = nd.is_dir() ? slot_[k] : kNoNode;
    if (nd.is_dir() && mine == kNoNode) continue;
    uint32_t& ps = slot_[nd.parent];
    if (ps == kNoNode) {
      ps = static_cast<uint32_t>(sums_.size());
      sums_.emplace_back();
    }
    if (!nd.is_dir()) {
      sums_[ps][nd.category()] += nd.size;
    } else {
      for (int c = 0; c < 10; ++c) sums_[ps][c] += sums_[mine][c];
    }
  }
  next_ = stop;
}

namespace {

// The finalisation of a graft that only the new nodes and the folder's ancestors need: the
// fresh walk's own child order moved to the new ids, the ancestors' child slots sorted again,
// and the categories of the folder and its ancestors from the fresh tree's sums and those the
// pass gathered. `old_first` and `old_count` are the folder's child slots before the graft.
void finalize_graft(Tree& tree, NodeId folder, const Tree& fresh, uint32_t base,
                    const GraftSums& sums, uint32_t old_first, uint32_t old_count) {
  const size_t n = tree.nodes.size();
  tree.child_order.resize(n);
  for (size_t j = 1; j < fresh.nodes.size(); ++j)
    tree.child_order[base + j] = fresh.child_order[j] + base;
  // Slots that no folder's children hold any more read as themselves, as a full pass leaves them.
  if (old_first != kNoNode)
    for (uint32_t j = 0; j < old_count; ++j) tree.child_order[old_first + j] = old_first + j;
  const auto by_size = [&](uint32_t a, uint32_t b) {
    uint64_t sa = tree.nodes[a].size, sb = tree.nodes[b].size;
    return sa != sb ? sa > sb : a < b;
  };
  std::array<uint64_t, 10> fresh_sums{};
  for (size_t j = 1; j < fresh.nodes.size(); ++j) {
    const Node& nd = fresh.nodes[j];
    if (nd.is_live() && !nd.is_dir()) fresh_sums[nd.category()] += nd.size;
  }
  Node& f = tree.nodes[folder];
  if (f.is_live()) f.kind = folder_kind_of(fresh_sums);
  for (NodeId a = f.parent; a != kNoNode; a = tree.nodes[a].parent) {
    Node& an = tree.nodes[a];
    if (an.first_child != kNoNode && an.child_count > 1) {
      auto first = tree.child_order.begin() + an.first_child;
      std::sort(first, first + an.child_count, by_size);
    }
    std::array<uint64_t, 10> mine = sums.below(a);
    for (int c = 0; c < 10; ++c) mine[c] += fresh_sums[c];
    if (an.is_live()) an.kind = folder_kind_of(mine);
  }
  tree.finalized = true;
  ++tree.generation;
}

}  // namespace

void graft_subtree(Tree& tree, NodeId folder, Tree&& fresh, const GraftSums* sums) {
  // The short way needs the pass made for this folder on this tree, the fresh tree's order
  // and the tree's own, and a fresh subtree whose ids lie in the order its walk made them.
  const bool in_place = sums && sums->ready_for(folder, tree.nodes.size()) &&
                        !fresh.nodes.empty() && fresh.child_order.size() == fresh.nodes.size() &&
                        tree.child_order.size() == tree.nodes.size();
  const uint32_t old_first = tree.nodes[folder].first_child;
  const uint32_t old_count = tree.nodes[folder].child_count;
  {
    const Node f = tree.nodes[folder];
    if (f.first_child != kNoNode)
      for (uint32_t j = 0; j < f.child_count; ++j) remove_subtree(tree, f.first_child + j);
  }
  if (fresh.nodes.empty()) return;
  const uint32_t base = static_cast<uint32_t>(tree.nodes.size() - 1);
  const uint32_t name_base = static_cast<uint32_t>(tree.names.size());
  tree.names += fresh.names;

  std::vector<std::string> fallback;
  if (fresh.extensions.empty()) fallback = extension_list_copy();
  ExtRemap remap(tree.extensions, fresh.extensions.empty() ? fallback : fresh.extensions);

  tree.nodes.reserve(tree.nodes.size() + fresh.nodes.size() - 1);
  for (size_t j = 1; j < fresh.nodes.size(); ++j) {
    Node nd = fresh.nodes[j];
    nd.parent = nd.parent == 0 ? folder : nd.parent + base;
    if (nd.first_child != kNoNode) nd.first_child += base;
    nd.name_offset += name_base;
    if (!nd.is_dir() && nd.ext_id() != 0)
      nd.kind = static_cast<uint16_t>((nd.kind & ~kExtIdMask) | remap.map(nd.ext_id()));
    tree.nodes.push_back(nd);
  }
  if (!tree.file_refs.empty()) tree.file_refs.resize(tree.nodes.size(), 0);

  tree.excluded.erase(folder);
  for (NodeId e : fresh.excluded) tree.excluded.insert(e == 0 ? folder : e + base);

  Node& f = tree.nodes[folder];
  const Node before = f;
  const Node& r = fresh.nodes[0];
  f.first_child = r.first_child == kNoNode ? kNoNode : r.first_child + base;
  f.child_count = r.child_count;
  f.size = r.size;
  f.alloc = r.alloc;
  f.files = r.files;
  f.dirs = r.dirs;
  f.mtime = r.mtime;
  // The fresh walk knows whether the folder is still pending or denied; keeping the old
  // bits would show a refreshed folder as unreadable or unlisted for ever.
  const uint16_t fresh_bits = kFlagPending | kFlagDenied;
  f.flags = static_cast<uint16_t>((f.flags & ~fresh_bits) | (r.flags & fresh_bits));

  const uint64_t d_size = sat_sub(f.size, before.size), d_alloc = sat_sub(f.alloc, before.alloc);
  const uint64_t d_files = sat_sub(f.files, before.files), d_dirs = sat_sub(f.dirs, before.dirs);
  for (NodeId a = f.parent; a != kNoNode; a = tree.nodes[a].parent) {
    Node& an = tree.nodes[a];
    an.size += d_size;
    an.alloc += d_alloc;
    an.files = add32(an.files, d_files);
    an.dirs = add32(an.dirs, d_dirs);
  }
  if (in_place)
    finalize_graft(tree, folder, fresh, base, *sums, old_first, old_count);
  else
    finalize_tree(tree);
}

}  // namespace kv
