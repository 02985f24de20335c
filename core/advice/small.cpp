#include "core/advice/small.h"

#include <algorithm>
#include <array>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "core/advice/row_lists.h"
#include "core/advice/zones.h"
#include "core/frame/wtf8.h"
#include "core/index/subtree_walk.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

CheckKind damage_check_kind(std::string_view e) {
  if (e == "png") return CheckKind::Png;
  if (e == "jpg" || e == "jpeg" || e == "jfif") return CheckKind::Jpeg;
  if (e == "gif") return CheckKind::Gif;
  if (e == "bmp") return CheckKind::Bmp;
  if (e == "webp") return CheckKind::Webp;
  if (e == "zip" || e == "docx" || e == "xlsx" || e == "pptx") return CheckKind::Zip;
  return CheckKind::None;
}

bool is_marker_file_name(std::string_view n) {
  static constexpr std::array<std::string_view, 5> kEndings = {".lock", ".pid", "-wal", "-shm",
                                                               "-journal"};
  static constexpr std::array<std::string_view, 10> kNames = {
      ".keep",         ".gitkeep",  ".placeholder", ".gitignore",  ".npmignore",
      ".dockerignore", ".nojekyll", "py.typed",     "__init__.py", "__init__.pyi"};
  for (std::string_view e : kEndings)
    if (n.ends_with(e)) return true;
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

KeepFn keep_marks_of(const Tree& tree) {
  // No mark at all is the common case, and then no node needs a look-up.
  if (tree.tag_map.empty()) return {};
  return [&tree](NodeId id) {
    auto it = tree.tag_map.find(id);
    return it != tree.tag_map.end() && it->second == kTagKeep;
  };
}

namespace {

// Whether the walk skips a node below the start and all below it.
bool left_out(NodeId id, const Node& c, const std::vector<uint8_t>& zones, const KeepFn& keep) {
  // Special files are reparse file nodes, so sockets and FIFOs never reach the lists.
  return c.is_reparse() || (id < zones.size() && zones[id] != 0) || (keep && keep(id));
}

// The walk both lists share, one pass over the node array: `on_child` sees every node below
// the start that is not skipped and says whether to enter it.
template <class OnChild>
void walk_candidates(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                     const KeepFn& keep, OnChild on_child) {
  if (start >= tree.node_count()) return;
  walk_subtree_linear(tree, start, [&](NodeId id, const Node& c) {
    if (id == start) return true;
    if (left_out(id, c, zones, keep)) return false;
    return on_child(id, c);
  });
}

// The check kind of a file by its extension: the kind of the tree's extension text when the
// name has one (looked up once per extension id), else of the text after the last dot of the
// lower-cased name.
class CheckKinds {
 public:
  explicit CheckKinds(const Tree& tree) : tree_(tree), by_ext_(tree.extensions.size(), kNone) {
    for (size_t e = 1; e < tree.extensions.size(); ++e)
      by_ext_[e] = static_cast<uint8_t>(damage_check_kind(tree.extensions[e]));
  }
  CheckKind of(NodeId id, const Node& n) {
    const uint16_t e = n.ext_id();
    if (e != 0 && e < by_ext_.size()) return static_cast<CheckKind>(by_ext_[e]);
    const std::string_view name = tree_.name_bytes(id);
    const size_t raw_dot = name.rfind('.');
    if (raw_dot == std::string_view::npos) return CheckKind::None;
    const std::string_view ext = name.substr(raw_dot + 1);
    if (std::all_of(ext.begin(), ext.end(), [](char ch) { return (ch & 0x80) == 0; })) {
      // Lowering never moves ASCII text or makes a dot, so the text after the last dot is
      // lowered on its own.
      lower_ascii_into(ext, buf_);
      return damage_check_kind(buf_);
    }
    buf_ = lower_name(tree_, id);
    const size_t dot = buf_.rfind('.');
    return damage_check_kind(std::string_view(buf_).substr(dot + 1));
  }

 private:
  static constexpr uint8_t kNone = static_cast<uint8_t>(CheckKind::None);
  const Tree& tree_;
  std::vector<uint8_t> by_ext_;
  std::string buf_;
};

}  // namespace

namespace {

// What the walk makes of a node it reaches below the start.
enum class Reach : uint8_t { Skip, Enter, EmptyDir, ZeroFile, Checkable };

Reach reach_of(const Tree& tree, NodeId id, const Node& c, const std::vector<uint8_t>& zones,
               const KeepFn& keep, CheckKinds& kinds) {
  if (left_out(id, c, zones, keep)) return Reach::Skip;
  if (c.is_dir()) {
    const bool complete = (c.flags & (kFlagDenied | kFlagPending)) == 0;
    return complete && c.files == 0 ? Reach::EmptyDir : Reach::Enter;
  }
  if (c.size == 0) return is_marker_file_name(lower_name(tree, id)) ? Reach::Skip : Reach::ZeroFile;
  return kinds.of(id, c) != CheckKind::None ? Reach::Checkable : Reach::Skip;
}

// Files what a reached node is, true when the walk enters it.
template <class OnCheckable>
bool take(Reach r, NodeId id, SmallLists& out, OnCheckable& on_checkable) {
  switch (r) {
    case Reach::Enter:
      return true;
    case Reach::EmptyDir:
      out.empty_dirs.push_back(id);
      break;
    case Reach::ZeroFile:
      out.zero_files.push_back(id);
      break;
    case Reach::Checkable:
      on_checkable(id);
      break;
    case Reach::Skip:
      break;
  }
  return false;
}

// The walk behind small_stuff_scan and the pass over a small folder: `reach(id, node)` judges
// each node below the start; `on_checkable` sees each non-empty file whose extension has a check.
template <class ReachOf, class OnCheckable>
SmallLists small_walk(const Tree& tree, NodeId start, ReachOf reach, OnCheckable on_checkable) {
  SmallLists out;
  if (start >= tree.node_count()) return out;
  walk_subtree_linear(tree, start, [&](NodeId id, const Node& c) {
    if (id == start) return true;
    return take(reach(id, c), id, out, on_checkable);
  });
  return out;
}

// The zone of a folder met by a walk whose parent it entered: the parent has no zone, so the
// folder's is its own judgement.
Reach reach_with_zone(const Tree& tree, NodeId id, const Node& c, const KeepFn& keep,
                      CheckKinds& kinds, FolderZones& zones) {
  const Reach r = reach_of(tree, id, c, {}, keep, kinds);
  if (r != Reach::Skip && c.is_dir() && zones.of(id) != Zone::None) return Reach::Skip;
  return r;
}

}  // namespace

SmallStuffPass::SmallStuffPass(const Tree& tree, NodeId start) : start_(start) {
  const size_t n = tree.node_count();
  next_ = n;
  if (start >= n || zone_at(tree, start) != Zone::None) return;
  const Node& s = tree.node(start);
  // The linear walk's own choice: a small folder is walked by its child blocks, in the last step.
  const bool large = (uint64_t{s.files} + s.dirs) * 16 >= n - start;
  small_ = !(large && s.is_live() && s.is_dir() && s.first_child != kNoNode);
  if (small_) return;
  entered_.assign(n - start, 0);
  entered_[0] = 1;
  next_ = s.first_child;
}

// A part of the node array in id order: every node judged side by side, folders' zones as they
// are met (a folder reached has a parent with none), with what the rest reads of each node kept
// compact; then one serial pass over the folders that would be entered, which are entered when
// their parent was (in this step or an earlier one: parents come first); then the reached nodes
// taken side by side.
bool SmallStuffPass::step(const Tree& tree, size_t max_ids) {
  const size_t n = tree.node_count();
  const KeepFn keep = keep_marks_of(tree);
  if (small_) {
    CheckKinds kinds(tree);
    FolderZones zones(tree);
    out_.lists = small_walk(
        tree, start_,
        [&](NodeId id, const Node& c) { return reach_with_zone(tree, id, c, keep, kinds, zones); },
        [&](NodeId id) { out_.checkable.push_back(id); });
    small_ = false;
    return true;
  }
  const size_t from = std::min(next_, n);
  const size_t until = max_ids == 0 || n - from <= max_ids ? n : from + max_ids;
  if (from < until) {
    constexpr size_t kPart = size_t{1} << 13;
    const size_t parts = (until - from + kPart - 1) / kPart;
    auto part_end = [&](size_t k) { return std::min(until, from + (k + 1) * kPart); };
    reach_.resize(until - from);
    parent_.resize(until - from);
    std::vector<std::vector<NodeId>> open(parts);
    std::vector<SmallFinds> found(parts);
    // Isolated, so that a caller holding the index lock never picks up, while it waits here,
    // another task that would take the lock too.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, parts, [&](size_t k) {
        CheckKinds kinds(tree);
        FolderZones zones(tree);
        for (size_t i = from + k * kPart; i < part_end(k); ++i) {
          const Node& c = tree.nodes[i];
          const NodeId p = c.parent;
          parent_[i - from] = p;
          Reach r = Reach::Skip;
          if (c.is_live() && p != kNoNode && p >= start_)
            r = reach_with_zone(tree, static_cast<NodeId>(i), c, keep, kinds, zones);
          reach_[i - from] = static_cast<uint8_t>(r);
          if (r == Reach::Enter) open[k].push_back(static_cast<NodeId>(i));
        }
      });
      for (const std::vector<NodeId>& dirs : open)
        for (NodeId d : dirs)
          if (entered_[parent_[d - from] - start_]) entered_[d - start_] = 1;
      tbb::parallel_for(size_t{0}, parts, [&](size_t k) {
        SmallFinds& part = found[k];
        auto on_checkable = [&](NodeId id) { part.checkable.push_back(id); };
        for (size_t i = from + k * kPart; i < part_end(k); ++i) {
          const auto r = static_cast<Reach>(reach_[i - from]);
          if (r == Reach::Skip || r == Reach::Enter) continue;
          if (!entered_[parent_[i - from] - start_]) continue;
          take(r, static_cast<NodeId>(i), part.lists, on_checkable);
        }
      });
    });
    auto append = [](std::vector<NodeId>& to, const std::vector<NodeId>& more) {
      to.insert(to.end(), more.begin(), more.end());
    };
    for (const SmallFinds& part : found) {
      append(out_.lists.empty_dirs, part.lists.empty_dirs);
      append(out_.lists.zero_files, part.lists.zero_files);
      append(out_.checkable, part.checkable);
    }
    next_ = until;
  }
  if (until < n) return false;
  reach_ = {};
  parent_ = {};
  entered_ = {};
  return true;
}

SmallLists small_stuff_scan(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                            const KeepFn& keep, size_t& checkable) {
  checkable = 0;
  CheckKinds kinds(tree);
  return small_walk(
      tree, start,
      [&](NodeId id, const Node& c) { return reach_of(tree, id, c, zones, keep, kinds); },
      [&](NodeId) { ++checkable; });
}

SmallLists small_stuff_lists(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                             const KeepFn& keep) {
  size_t checkable = 0;
  return small_stuff_scan(tree, start, zones, keep, checkable);
}

std::vector<std::pair<NodeId, uint8_t>> checkable_files(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        const KeepFn& keep) {
  std::vector<std::pair<NodeId, uint8_t>> out;
  CheckKinds kinds(tree);
  walk_candidates(tree, start, zones, keep, [&](NodeId id, const Node& c) {
    if (c.is_dir()) return true;
    if (c.size == 0) return false;
    const CheckKind k = kinds.of(id, c);
    if (k != CheckKind::None) out.emplace_back(id, static_cast<uint8_t>(k));
    return false;
  });
  return out;
}

void add_offer_paths(const Tree& tree, const std::vector<NodeId>& ids, size_t to, OfferPaths& out) {
  constexpr size_t kPart = OfferPaths::kPart;
  const size_t from = out.size();
  to = std::min(ids.size(), (std::max(from, to) + kPart - 1) / kPart * kPart);
  if (to <= from) return;
  out.text_.resize((to + kPart - 1) / kPart);
  out.at_.resize(to);
  out.len_.resize(to);
  out.name_at_.resize(to);
  out.parent_.resize(to);
  const char sep = kNativeStyle.sep;
  // The walk lists the children of a folder one after another, so a folder's path is made once
  // for its run of children. Isolated, as the caller may hold the index lock.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(from / kPart, out.text_.size(), [&](size_t k) {
      std::string& text = out.text_[k];
      NodeId parent = kNoNode;
      std::string parent_display;
      for (size_t i = k * kPart; i < std::min(to, (k + 1) * kPart); ++i) {
        const NodeId id = ids[i];
        const NodeId p = tree.node(id).parent;
        const size_t at = text.size();
        out.parent_[i] = p;
        out.at_[i] = static_cast<uint32_t>(at);
        if (p == kNoNode) {
          text += full_path(tree, id);
          out.name_at_[i] = 0;
        } else {
          if (p != parent) {
            parent = p;
            parent_display = full_path(tree, p);
          }
          text += parent_display;
          if (!parent_display.empty() && parent_display.back() != sep) text.push_back(sep);
          out.name_at_[i] = static_cast<uint32_t>(text.size() - at);
          append_lossy_utf8(tree.name_bytes(id), text);
        }
        out.len_[i] = static_cast<uint32_t>(text.size() - at);
      }
    });
  });
}

std::vector<NodeId> offerable_in_path_order(const std::vector<NodeId>& ids, const OfferPaths& paths,
                                            const remove::ProtectedRoots& roots,
                                            const remove::ProtectEnv& env) {
  constexpr size_t kPart = OfferPaths::kPart;
  const size_t n = std::min(ids.size(), paths.size());
  const size_t parts = (n + kPart - 1) / kPart;
  // Each part's keys in one buffer, as the paths are; offsets first, views once it is full.
  std::vector<std::string> key_text(parts);
  std::vector<std::pair<uint32_t, uint32_t>> key_at(n, {0, 0});
  std::vector<uint8_t> kept(n, 0);
  tbb::parallel_for(size_t{0}, parts, [&](size_t k) {
    // A folder's lower-cased path is made once for its run of children. Lowering is per
    // character but for the final sigma, whose context ends at a separator, so the folder's part
    // (with the separator) and the name are lowered apart.
    std::string& text = key_text[k];
    NodeId parent = kNoNode;
    std::string parent_key, lowered;
    for (size_t i = k * kPart; i < std::min(n, (k + 1) * kPart); ++i) {
      const std::string_view display = paths.display(i);
      if (plan_blocks(display, roots, env)) continue;
      const NodeId p = paths.parent(i);
      const size_t name_at = paths.name_at(i);
      const size_t at = text.size();
      if (p == kNoNode) {
        lower_text_into(display, lowered);
        text += lowered;
      } else {
        if (p != parent) {
          parent = p;
          lower_text_into(display.substr(0, name_at), parent_key);
        }
        text += parent_key;
        lower_text_into(display.substr(name_at), lowered);
        text += lowered;
      }
      key_at[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(text.size() - at)};
      kept[i] = 1;
    }
  });
  // Equal keys keep the order of `ids` (the walk's, as a sort by insertion of a short list does).
  std::vector<std::pair<std::string_view, uint32_t>> keyed;
  keyed.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (kept[i])
      keyed.emplace_back(
          std::string_view(key_text[i / kPart]).substr(key_at[i].first, key_at[i].second),
          static_cast<uint32_t>(i));
  tbb::parallel_sort(keyed.begin(), keyed.end());
  std::vector<NodeId> out;
  out.reserve(keyed.size());
  for (const auto& [key, at] : keyed) out.push_back(ids[at]);
  return out;
}

std::vector<NodeId> offerable_in_path_order(const Tree& tree, const std::vector<NodeId>& ids,
                                            const remove::ProtectedRoots& roots,
                                            const remove::ProtectEnv& env) {
  OfferPaths paths;
  add_offer_paths(tree, ids, ids.size(), paths);
  return offerable_in_path_order(ids, paths, roots, env);
}

RowGroup path_sorted_rows(const Tree& tree, std::vector<NodeId> ids, size_t limit) {
  sort_ids_by_path(tree, ids);
  return row_group(tree, std::move(ids), limit);
}

}  // namespace kv
