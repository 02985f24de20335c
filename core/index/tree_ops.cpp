/*
 * Turns node ids into names and paths, and paths back into node ids. Names leave either as display
 * text, with malformed bytes replaced, or as the exact stored bytes, and a lookup has to compare
 * like with like. Paths are built by climbing the parent links and found by descending from the
 * root one name at a time, with a lookup object that carries state from one search to the next.
 * Ids index the node array unchecked, so they must belong to the tree passed in.
 */
#include "core/index/tree_ops.h"

#include <algorithm>
#include <bit>

#include "core/frame/wtf8.h"
#include "core/index/text_case.h"

namespace kv {

std::string node_name_text(const Tree& tree, NodeId id) { return lossy_utf8(tree.name_bytes(id)); }

std::string lower_name(const Tree& tree, NodeId id) { return lower_text(node_name_text(tree, id)); }

namespace {

// The result keeps the order of `ids` with one pair per id, so duplicates and removed nodes stay
// in.
template <class NameOf>
std::vector<std::pair<std::string, NodeId>> named_ids(const std::vector<NodeId>& ids, NameOf name) {
  std::vector<std::pair<std::string, NodeId>> out;
  out.reserve(ids.size());
  for (NodeId id : ids) out.emplace_back(name(id), id);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, NodeId>> name_keys_of_ids(const Tree& tree,
                                                             const std::vector<NodeId>& ids) {
  return named_ids(ids, [&](NodeId id) { return lower_name(tree, id); });
}

std::vector<std::pair<std::string, NodeId>> names_of_ids(const Tree& tree,
                                                         const std::vector<NodeId>& ids) {
  return named_ids(ids, [&](NodeId id) { return node_name_text(tree, id); });
}

std::vector<std::pair<std::string, uint64_t>> name_size_pairs(const Tree& tree,
                                                              const std::vector<NodeId>& ids,
                                                              size_t n) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (size_t i = 0; i < ids.size() && i < n; ++i)
    out.emplace_back(node_name_text(tree, ids[i]), tree.node(ids[i]).size);
  return out;
}

// Removed children keep their slots and are still counted, so their names are in the result too.
std::vector<std::string> child_names_lower(const Tree& tree, NodeId folder) {
  std::vector<std::string> out;
  const Node& f = tree.node(folder);
  if (f.first_child == kNoNode) return out;
  out.reserve(f.child_count);
  for (uint32_t j = 0; j < f.child_count; ++j) out.push_back(lower_name(tree, f.first_child + j));
  return out;
}

// Climbs until a node has no parent, then reverses: the root comes first and `id` itself last.
std::vector<NodeId> chain_from_root(const Tree& tree, NodeId id) {
  std::vector<NodeId> chain;
  for (NodeId cur = id; cur != kNoNode; cur = tree.node(cur).parent) chain.push_back(cur);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

namespace {

// Adds a separator only where the text does not already end in one, since a root's name may: "/"
// and "home" give "/home", while "/data" and "home" give "/data/home".
template <class AppendName>
std::string join_path(const Tree& tree, NodeId id, char sep, AppendName append) {
  std::string out;
  bool first = true;
  for (NodeId n : chain_from_root(tree, id)) {
    if (!first && !out.empty() && out.back() != sep) out.push_back(sep);
    append(n, out);
    first = false;
  }
  return out;
}

}  // namespace

std::string full_path(const Tree& tree, NodeId id, const PathStyle& style) {
  return join_path(tree, id, style.sep,
                   [&](NodeId n, std::string& out) { append_lossy_utf8(tree.name_bytes(n), out); });
}

std::vector<std::string> paths_of_ids(const Tree& tree, const std::vector<NodeId>& ids,
                                      const PathStyle& style) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (NodeId id : ids) out.push_back(full_path(tree, id, style));
  return out;
}

// Joins the stored bytes undecoded, so names that look alike as display text stay distinct; the
// result need not be valid UTF-8.
std::string node_path_bytes(const Tree& tree, NodeId id) {
  return join_path(tree, id, kNativeStyle.sep,
                   [&](NodeId n, std::string& out) { out.append(tree.name_bytes(n)); });
}

PathLookup::PathLookup(const Tree& tree, NameMatch match, const PathStyle& style)
    : tree_(tree), match_(match), style_(style) {
  if (tree.empty()) return;
  root_key_ = std::string(name_key(0));
  if (style.slash_is_sep) std::replace(root_key_.begin(), root_key_.end(), '/', style.sep);
}

// Gives a view of the tree's own bytes for exact matching, otherwise of scratch_, which the next
// call overwrites. A key that must last longer has to be copied.
std::string_view PathLookup::name_key(NodeId id) {
  if (match_ == NameMatch::Exact && !style_.fold_case) return tree_.name_bytes(id);
  scratch_ = style_.fold_case ? lower_name(tree_, id) : node_name_text(tree_, id);
  return scratch_;
}

std::optional<NodeId> PathLookup::child(NodeId folder, std::string_view piece) {
  const Node& n = tree_.node(folder);
  if (n.first_child == kNoNode) return std::nullopt;
  // Small folders and folders passed once are searched in slot order, which reads the node
  // records one after another.
  constexpr uint32_t kIndexFrom = 128;
  if (n.child_count >= kIndexFrom) {
    Folder& f = folders_[folder];
    // The first visit only counts and falls through to the scan; the second builds a hash table.
    // The table does not follow later changes of the tree.
    if (++f.visits == 2) {
      // At least two slots per child, rounded up to a power of two so that `& mask` wraps: 200
      // children give 512. Free slots therefore remain, and they end every probe.
      f.slots.assign(std::bit_ceil(size_t{n.child_count} * 2), Slot{});
      const size_t mask = f.slots.size() - 1;
      for (uint32_t j = 0; j < n.child_count; ++j) {
        const NodeId c = n.first_child + j;
        if (!tree_.node(c).is_live()) continue;
        std::string_view k = name_key(c);
        // A key made in scratch_ is about to be overwritten, so the slot views a copy in keys_
        // instead.
        if (k.data() == scratch_.data()) k = keys_.emplace_back(k);
        const uint64_t h = std::hash<std::string_view>{}(k);
        size_t i = h & mask;
        while (f.slots[i].id != kNoNode && !(f.slots[i].hash == h && f.slots[i].key == k))
          i = (i + 1) & mask;
        if (f.slots[i].id == kNoNode) f.slots[i] = Slot{h, k, c};  // the first of a name wins
      }
    }
    if (f.visits >= 2) {
      const size_t mask = f.slots.size() - 1;
      const uint64_t h = std::hash<std::string_view>{}(piece);
      for (size_t i = h & mask; f.slots[i].id != kNoNode; i = (i + 1) & mask)
        if (f.slots[i].hash == h && f.slots[i].key == piece) return f.slots[i].id;
      // The table holds every live name of the folder, so a miss needs no scan.
      return std::nullopt;
    }
  }
  const bool exact_bytes = match_ == NameMatch::Exact && !style_.fold_case;
  for (uint32_t j = 0; j < n.child_count; ++j) {
    const NodeId c = n.first_child + j;
    const Node& cn = tree_.node(c);
    // Lengths can rule a child out only when the key is the raw name; display or folded text may
    // differ in length.
    if (exact_bytes && cn.name_len() != piece.size()) continue;
    if (cn.is_live() && name_key(c) == piece) return c;
  }
  return std::nullopt;
}

std::optional<NodeId> PathLookup::find(std::string_view path) {
  if (tree_.empty()) return std::nullopt;
  std::string_view want = path;
  if (style_.slash_is_sep || style_.fold_case) {
    want_.assign(path);
    if (style_.slash_is_sep) std::replace(want_.begin(), want_.end(), '/', style_.sep);
    if (style_.fold_case) want_ = lower_text(want_);
    want = want_;
  }
  const std::string_view root = root_key_;
  if (want == root) return NodeId{0};
  if (!want.starts_with(root)) return std::nullopt;
  // `want` starts with the root and is not equal to it, so it is longer and want[pos] below
  // exists.
  size_t pos = root.size();
  // A root that is a byte prefix of a sibling ("/data" in "/database") is not an ancestor.
  if (!(root.ends_with(style_.sep) || want[pos] == style_.sep)) return std::nullopt;
  NodeId cur = 0;
  // Resume after the last piece of the previous path that this one shares whole: both agree
  // up to its end and this one, too, ends or has a separator there.
  const size_t common = static_cast<size_t>(
      std::mismatch(want.begin(), want.end(), last_.begin(), last_.end()).first - want.begin());
  // With root "/" and "/a/b/c" found before, the steps end at 2, 4 and 6. For "/a/b/d" the common
  // length is 5, so two steps are kept and the search goes on from b at 4. For "/a/bc" only the
  // first is kept, as a "c" follows position 4.
  size_t kept = 0;
  while (kept < last_steps_.size()) {
    const size_t end = last_steps_[kept].first;
    if (end > common || (end < want.size() && want[end] != style_.sep)) break;
    ++kept;
  }
  if (kept > 0) {
    pos = last_steps_[kept - 1].first;
    cur = last_steps_[kept - 1].second;
  }
  last_steps_.resize(kept);
  last_.assign(want);
  // Runs of separators and trailing ones are skipped, so "/a//b/" names the same node as "/a/b".
  while (pos < want.size()) {
    while (pos < want.size() && want[pos] == style_.sep) ++pos;
    if (pos >= want.size()) break;
    size_t end = want.find(style_.sep, pos);
    if (end == std::string_view::npos) end = want.size();
    auto hit = child(cur, want.substr(pos, end - pos));
    if (!hit) {
      last_.resize(pos);  // only what was found may be resumed from
      return std::nullopt;
    }
    cur = *hit;
    pos = end;
    last_steps_.emplace_back(end, cur);
  }
  return cur;
}

// Matches display text and starts a fresh lookup per call; for many paths, one PathLookup reuses
// its steps and tables.
std::optional<NodeId> find_by_path(const Tree& tree, std::string_view path,
                                   const PathStyle& style) {
  return PathLookup(tree, NameMatch::Display, style).find(path);
}

// Adds to what `sums` already holds. category() gives 0 to 9, so the index stays within the ten
// entries.
void category_sizes_under(const Tree& tree, NodeId id, std::array<uint64_t, 10>& sums) {
  walk_live(tree, id, [&](NodeId, const Node& n) { sums[n.category()] += n.size; });
}

void nonempty_files_under(const Tree& tree, NodeId id, std::vector<NodeId>& out) {
  walk_live(tree, id, [&](NodeId i, const Node& n) {
    if (n.size != 0) out.push_back(i);
  });
}

// Folders are replaced by the non-empty files below them. Nothing is deduplicated: a live,
// non-empty file listed twice in `ids` comes out twice.
std::vector<NodeId> file_ids_for_link_count(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<NodeId> out;
  for (NodeId id : ids) {
    const Node& n = tree.node(id);
    if (n.is_dir())
      nonempty_files_under(tree, id, out);
    else if (n.is_live() && n.size != 0)
      out.push_back(id);
  }
  return out;
}

// Covers `first` up to but not including `end`. When two live names give the same key, such as "A"
// and "a" under case folding, the higher id replaces the lower, whereas PathLookup keeps the
// first.
void index_children_by_name(const Tree& tree, NodeId first, NodeId end,
                            std::map<std::string, NodeId>& out, const PathStyle& style) {
  for (NodeId id = first; id < end; ++id) {
    if (!tree.node(id).is_live()) continue;
    out.insert_or_assign(style.fold_case ? lower_name(tree, id) : node_name_text(tree, id), id);
  }
}

}  // namespace kv
