/*
 * Turns a folder's subtree into ring arcs by walking it with an explicit stack of folders still to
 * be opened. sunburst_rings sorts each folder's children, gives the large ones an arc, lumps the
 * small ones together and stacks the subfolders for the next ring. The arcs then go through
 * colour_folders, which sets the category of the folder arcs from a second walk over the subtree.
 * Sorting comes last, because the stack yields the arcs out of order.
 */
#include "core/views/sunburst.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/index/child_order.h"
#include "core/index/subtree_walk.h"

namespace kv {

namespace {

Metric metric_of(std::string_view text) {
  if (text == "alloc") return Metric::Alloc;
  if (text == "files") return Metric::Files;
  return Metric::Size;
}

struct Work {
  NodeId node;
  int ring;
  double start;
};

// Adds every live file's bytes to the category sums of the listed folders above it: in one pass
// each file adds to its nearest listed folder, then each listed folder's sums go to the listed
// folder above it, deepest first.
void colour_folders(const Tree& tree, NodeId root, std::vector<SunburstNode>& arcs) {
  // Numbers the folder arcs densely from 0. Others arcs carry a folder's id too, but their dir is
  // false, so they get no slot.
  std::unordered_map<NodeId, uint32_t> slot;
  for (uint32_t i = 0; i < arcs.size(); ++i)
    if (arcs[i].dir) slot.emplace(arcs[i].id, static_cast<uint32_t>(slot.size()));
  if (slot.empty()) return;
  std::vector<std::array<uint64_t, 10>> sums(slot.size());
  std::vector<uint32_t> up(slot.size(), kNoNode);  // the nearest listed folder above a slot
  std::vector<uint8_t> depth(slot.size(), 0);
  // Indexed by id minus root, so ids below the root must not turn up in the walk, and a parent has
  // to be visited before its children.
  std::vector<uint32_t> near(tree.node_count() - root, kNoNode);
  walk_subtree_linear(tree, root, [&](NodeId id, const Node& n) {
    const uint32_t above = id == root ? kNoNode : near[n.parent - root];
    if (!n.is_dir()) {
      // Colours go by bytes even when the arcs are sized by another metric.
      if (above != kNoNode) sums[above][n.category()] += n.size;
      return false;
    }
    // A folder without an arc passes on the slot above it, so files deep below the last ring still
    // count for the nearest folder that has one.
    near[id - root] = above;
    if (id != root)
      if (auto it = slot.find(id); it != slot.end()) {
        up[it->second] = above;
        depth[it->second] = above == kNoNode ? 1 : static_cast<uint8_t>(depth[above] + 1);
        near[id - root] = it->second;
      }
    return true;
  });
  std::vector<uint32_t> order(slot.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // A slot's sums must be complete before they move up. With A holding B holding C, C adds to B
  // first, and B then carries both to A.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return depth[a] > depth[b]; });
  for (uint32_t s : order)
    if (up[s] != kNoNode)
      for (size_t c = 0; c < 10; ++c) sums[up[s]][c] += sums[s][c];
  for (SunburstNode& a : arcs) {
    if (!a.dir) continue;
    const auto& s = sums[slot.at(a.id)];
    uint8_t best = 0;
    // Ties go to the higher code, so a folder of empty files only is 9.
    for (uint8_t c = 1; c < 10; ++c)
      if (s[c] >= s[best]) best = c;
    a.cat = best;
  }
}

}  // namespace

std::vector<SunburstNode> sunburst_rings(const Tree& tree, NodeId id, int rings, float min_share,
                                         std::string_view metric_text) {
  const Metric metric = metric_of(metric_text);
  std::vector<SunburstNode> out;
  const uint64_t root_value = metric_value(tree.node(id), metric);
  const double total = root_value == 0 ? 1.0 : static_cast<double>(root_value);
  std::vector<Work> stack{{id, 1, 0.0}};
  std::vector<NodeId> kids;
  while (!stack.empty()) {
    const Work w = stack.back();
    stack.pop_back();
    const Node& n = tree.node(w.node);
    kids.clear();
    if (n.first_child != kNoNode)
      for (uint32_t j = 0; j < n.child_count; ++j) {
        const NodeId c = n.first_child + j;
        const Node& cn = tree.node(c);
        if (cn.is_live() && metric_value(cn, metric) != 0) kids.push_back(c);
      }
    // Equal values come smaller id first, so that the same tree always gives the same arcs.
    std::sort(kids.begin(), kids.end(), [&](NodeId a, NodeId b) {
      const uint64_t va = metric_value(tree.node(a), metric);
      const uint64_t vb = metric_value(tree.node(b), metric);
      return va != vb ? va > vb : a < b;
    });
    double angle = w.start;
    uint32_t merged = 0;
    uint64_t merged_sum = 0;
    for (NodeId c : kids) {
      const Node& cn = tree.node(c);
      const uint64_t v = metric_value(cn, metric);
      // The share is of the whole circle, not of the parent. With a total of 1000, a folder of 500
      // starting at 0 spans 0 to 0.5, and its child of 250 spans 0 to 0.25, inside it.
      const double share = static_cast<double>(v) / total;
      // Compared as floats, since the limit is one: at 0.0025 a share of 2500 in 1000000 keeps its
      // arc and 2499 is merged. The children descend by value, so once one is merged the rest are
      // too.
      if (static_cast<float>(share) < min_share) {
        ++merged;
        merged_sum += v;
        continue;
      }
      out.push_back({.id = c,
                     .depth = static_cast<uint8_t>(w.ring),
                     .a0 = static_cast<float>(angle),
                     .a1 = static_cast<float>(angle + share),
                     .cat = cn.category(),
                     .dir = cn.is_dir(),
                     .merged = 0,
                     .value = v,
                     .name = lossy_utf8(tree.name_bytes(c))});
      // The subfolder's children start at its own arc's start, so this must come before the angle
      // moves on.
      if (w.ring < rings && cn.is_dir()) stack.push_back({c, w.ring + 1, angle});
      angle += share;
    }
    if (merged > 0) {
      out.push_back({.id = w.node,
                     .depth = static_cast<uint8_t>(w.ring),
                     .a0 = static_cast<float>(angle),
                     .a1 = static_cast<float>(angle + static_cast<double>(merged_sum) / total),
                     .cat = 0,
                     .dir = false,
                     .merged = merged,
                     .value = merged_sum,
                     .name = translate("sun.others", {{"count", std::to_string(merged)}})});
    }
  }
  colour_folders(tree, id, out);
  std::stable_sort(out.begin(), out.end(), [](const SunburstNode& a, const SunburstNode& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.a0 < b.a0;
  });
  return out;
}

}  // namespace kv
