#include "core/index/path_table.h"

#include <algorithm>
#include <unordered_map>

#include "core/frame/wtf8.h"

namespace kv {

PathTable::PathTable(const Tree& tree, std::span<const NodeId> ids) {
  if (ids.size() * 8 >= tree.node_count()) {
    // Many ids: every node's parent and name slice and the whole name pool, copied front to
    // back, cost less than finding which ones the ids need.
    entries_.resize(tree.node_count());
    for (size_t i = 0; i < tree.node_count(); ++i) {
      const Node& n = tree.nodes[i];
      entries_[i] = {n.parent, n.name_offset, n.name_len()};
    }
    names_ = tree.names;
    slots_.assign(ids.begin(), ids.end());
    return;
  }
  // Which nodes are copied, by node: an array once the ids are enough to fill some of it (a
  // look-up costs a read), else a hash map.
  const bool dense = ids.size() * 64 >= tree.node_count();
  std::vector<uint32_t> copied_at;
  std::unordered_map<NodeId, uint32_t> copied;
  if (dense)
    copied_at.assign(tree.node_count(), kNoNode);
  else
    copied.reserve(ids.size() * 4);
  auto entry_of = [&](NodeId n) -> uint32_t {
    if (dense) return copied_at[n];
    auto it = copied.find(n);
    return it == copied.end() ? kNoNode : it->second;
  };
  slots_.reserve(ids.size());
  entries_.reserve(ids.size() * 2);
  std::vector<NodeId> chain;
  for (NodeId id : ids) {
    // Climb to the first node already copied, then copy the ones below it top down.
    chain.clear();
    NodeId cur = id;
    uint32_t above = kNoNode;
    while (cur != kNoNode) {
      if (const uint32_t e = entry_of(cur); e != kNoNode) {
        above = e;
        break;
      }
      chain.push_back(cur);
      cur = tree.node(cur).parent;
    }
    for (size_t i = chain.size(); i-- > 0;) {
      const std::string_view nm = tree.name_bytes(chain[i]);
      const auto e = static_cast<uint32_t>(entries_.size());
      entries_.push_back(
          {above, static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(nm.size())});
      node_of_.push_back(chain[i]);
      names_.append(nm);
      if (dense)
        copied_at[chain[i]] = e;
      else
        copied.emplace(chain[i], e);
      above = e;
    }
    slots_.push_back(above);
  }
}

std::string_view PathTable::name(size_t k) const {
  const Entry& e = entries_[slots_[k]];
  return std::string_view(names_).substr(e.name_offset, e.name_len);
}

template <class Append>
std::string PathTable::join(size_t k, char sep, Append append) const {
  uint32_t chain[256];
  std::vector<uint32_t> deep;
  size_t depth = 0;
  for (uint32_t e = slots_[k]; e != kNoNode; e = entries_[e].parent) {
    if (depth < std::size(chain))
      chain[depth] = e;
    else
      deep.push_back(e);
    ++depth;
  }
  auto at = [&](size_t i) { return i < std::size(chain) ? chain[i] : deep[i - std::size(chain)]; };
  std::string out;
  for (size_t i = depth; i-- > 0;) {
    if (i + 1 != depth && !out.empty() && out.back() != sep) out.push_back(sep);
    const Entry& e = entries_[at(i)];
    append(std::string_view(names_).substr(e.name_offset, e.name_len), out);
  }
  return out;
}

std::string PathTable::relative(size_t k, size_t above, char sep,
                                std::string (*fold)(std::string_view)) const {
  const uint32_t stop = slots_[above];
  std::vector<uint32_t> chain;
  uint32_t e = slots_[k];
  for (; e != kNoNode && e != stop; e = entries_[e].parent) chain.push_back(e);
  if (e != stop) return {};
  std::string out;
  for (size_t i = chain.size(); i-- > 0;) {
    const Entry& en = entries_[chain[i]];
    const std::string_view nm = std::string_view(names_).substr(en.name_offset, en.name_len);
    if (i + 1 != chain.size()) out.push_back(sep);
    if (fold)
      out.append(fold(nm));
    else
      out.append(nm);
  }
  return out;
}

std::vector<size_t> PathTable::walk_order() const {
  std::vector<size_t> order(slots_.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  if (node_of_.empty() && !entries_.empty()) {
    // Every node is here: its place in the walk follows from the sizes of the subtrees of the
    // siblings after it, as children stand side by side after their parent.
    const size_t n = entries_.size();
    std::vector<uint32_t> below(n, 1);
    for (size_t i = n; i-- > 1;)
      if (entries_[i].parent != kNoNode) below[entries_[i].parent] += below[i];
    std::vector<uint32_t> rank(n, 0);
    for (size_t i = 1; i < n;) {
      const uint32_t p = entries_[i].parent;
      size_t j = i + 1;
      while (j < n && entries_[j].parent == p) ++j;
      // The last child is met first, right after its parent.
      uint32_t next = p == kNoNode ? 0 : rank[p] + 1;
      for (size_t c = j; c-- > i;) {
        rank[c] = next;
        next += below[c];
      }
      i = j;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rank[slots_[a]] < rank[slots_[b]]; });
    return order;
  }
  // A few ids: their chains of node ids from the root compare as the walk meets them.
  std::vector<std::vector<NodeId>> chains(slots_.size());
  for (size_t k = 0; k < slots_.size(); ++k) {
    for (uint32_t e = slots_[k]; e != kNoNode; e = entries_[e].parent)
      chains[k].push_back(node_of_[e]);
    std::reverse(chains[k].begin(), chains[k].end());
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& x = chains[a];
    const auto& y = chains[b];
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
      if (x[i] != y[i]) return x[i] > y[i];
    return x.size() < y.size();
  });
  return order;
}

std::string PathTable::bytes(size_t k) const {
  return join(k, kNativeStyle.sep, [](std::string_view nm, std::string& out) { out.append(nm); });
}

std::string PathTable::display(size_t k, const PathStyle& style) const {
  return join(k, style.sep,
              [](std::string_view nm, std::string& out) { append_lossy_utf8(nm, out); });
}

}  // namespace kv
