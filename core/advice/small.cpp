#include "core/advice/small.h"

#include <algorithm>
#include <array>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "core/advice/row_lists.h"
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

// The pass behind small_stuff_scan and small_stuff_finds: `on_checkable` sees each non-empty
// file whose extension has a check.
template <class OnCheckable>
SmallLists small_walk(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                      const KeepFn& keep, OnCheckable on_checkable) {
  SmallLists out;
  CheckKinds kinds(tree);
  if (start >= tree.node_count()) return out;
  walk_subtree_linear(tree, start, [&](NodeId id, const Node& c) {
    if (id == start) return true;
    return take(reach_of(tree, id, c, zones, keep, kinds), id, out, on_checkable);
  });
  return out;
}

// The same pass over a large subtree, in id order as the linear walk meets it, on the
// data-parallel pool: which folders would be entered is judged side by side, which nodes are
// reached is then one cheap pass in id order (a node is reached when its parent was entered), and
// the reached ones are judged side by side again.
SmallFinds small_finds_parallel(const Tree& tree, NodeId start, const KeepFn& keep) {
  constexpr size_t kChunk = size_t{1} << 15;
  constexpr uint8_t kReached = 1, kEntered = 2, kOpen = 4;
  const std::vector<uint8_t> no_zones;
  const size_t n = tree.node_count();
  const size_t first = tree.node(start).first_child;
  const size_t chunks = (n - first + kChunk - 1) / kChunk;
  std::vector<uint8_t> state(n - start, 0);
  state[0] = kEntered;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const auto& r) {
    CheckKinds kinds(tree);
    for (size_t i = first + r.begin() * kChunk; i < std::min(n, first + r.end() * kChunk); ++i) {
      const Node& c = tree.nodes[i];
      if (c.is_live() && c.is_dir() &&
          reach_of(tree, static_cast<NodeId>(i), c, no_zones, keep, kinds) == Reach::Enter)
        state[i - start] = kOpen;
    }
  });
  for (size_t i = first; i < n; ++i) {
    const Node& c = tree.nodes[i];
    const NodeId p = c.parent;
    if (p < start || p == kNoNode || (state[p - start] & kEntered) == 0 || !c.is_live()) continue;
    uint8_t& s = state[i - start];
    s = kReached | ((s & kOpen) ? kEntered : 0);
  }
  std::vector<SmallFinds> parts(chunks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const auto& r) {
    CheckKinds kinds(tree);
    for (size_t k = r.begin(); k != r.end(); ++k) {
      SmallFinds& part = parts[k];
      auto on_checkable = [&](NodeId id) { part.checkable.push_back(id); };
      for (size_t i = first + k * kChunk; i < std::min(n, first + (k + 1) * kChunk); ++i) {
        if ((state[i - start] & kReached) == 0) continue;
        const auto id = static_cast<NodeId>(i);
        take(reach_of(tree, id, tree.nodes[i], no_zones, keep, kinds), id, part.lists,
             on_checkable);
      }
    }
  });
  SmallFinds out;
  for (SmallFinds& part : parts) {
    auto append = [](std::vector<NodeId>& to, const std::vector<NodeId>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    append(out.lists.empty_dirs, part.lists.empty_dirs);
    append(out.lists.zero_files, part.lists.zero_files);
    append(out.checkable, part.checkable);
  }
  return out;
}

}  // namespace

SmallLists small_stuff_scan(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                            const KeepFn& keep, size_t& checkable) {
  checkable = 0;
  return small_walk(tree, start, zones, keep, [&](NodeId) { ++checkable; });
}

SmallFinds small_stuff_finds(const Tree& tree, NodeId start, const KeepFn& keep) {
  const size_t n = tree.node_count();
  if (start < n) {
    const Node& s = tree.node(start);
    // The linear walk's own choice: a small folder is walked by its child blocks.
    const bool large = (uint64_t{s.files} + s.dirs) * 16 >= n - start;
    if (large && s.is_live() && s.is_dir() && s.first_child != kNoNode)
      return small_finds_parallel(tree, start, keep);
  }
  SmallFinds out;
  out.lists = small_walk(tree, start, {}, keep, [&](NodeId id) { out.checkable.push_back(id); });
  return out;
}

void drop_zoned(std::vector<NodeId>& ids, const std::vector<uint8_t>& zones) {
  std::erase_if(ids, [&](NodeId id) { return id < zones.size() && zones[id] != 0; });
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

namespace {

// Each entry holds a key and the position of its id in `ids`. The ids of the entries with
// `kept` set, by key, equal keys in the order of `ids` (the walk's, as a sort by insertion of a
// short list keeps it).
using Keyed = std::vector<std::pair<std::string, uint32_t>>;
std::vector<NodeId> kept_in_key_order(const std::vector<NodeId>& ids, Keyed& keyed,
                                      const std::vector<uint8_t>& kept) {
  size_t k = 0;
  std::erase_if(keyed, [&](const auto&) { return kept[k++] == 0; });
  tbb::parallel_sort(keyed.begin(), keyed.end());
  std::vector<NodeId> out;
  out.reserve(keyed.size());
  for (auto& [key, at] : keyed) out.push_back(ids[at]);
  return out;
}

}  // namespace

std::vector<NodeId> offerable_in_path_order(const Tree& tree, const std::vector<NodeId>& ids,
                                            const remove::ProtectedRoots& roots,
                                            const remove::ProtectEnv& env) {
  Keyed keyed(ids.size());
  std::vector<uint8_t> kept(ids.size(), 0);
  const char sep = kNativeStyle.sep;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), 256),
                    [&](const tbb::blocked_range<size_t>& r) {
                      // The walk lists the children of a folder one after another, so a folder's
                      // path and its lower-cased form are made once for its run of children.
                      // Lowering is per character but for the final sigma, whose context ends at a
                      // separator, so the parts are lowered apart.
                      NodeId parent = kNoNode;
                      std::string parent_display, parent_key;
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        const NodeId id = ids[i];
                        const NodeId p = tree.node(id).parent;
                        if (p == kNoNode) {
                          const std::string display = full_path(tree, id);
                          if (plan_blocks(display, roots, env)) continue;
                          keyed[i] = {lower_text(display), static_cast<uint32_t>(i)};
                          kept[i] = 1;
                          continue;
                        }
                        if (p != parent) {
                          parent = p;
                          parent_display = full_path(tree, p);
                          parent_key = lower_text(parent_display);
                        }
                        std::string display = parent_display;
                        const bool joined = !display.empty() && display.back() != sep;
                        if (joined) display.push_back(sep);
                        const size_t name_at = display.size();
                        append_lossy_utf8(tree.name_bytes(id), display);
                        if (plan_blocks(display, roots, env)) continue;
                        std::string key = parent_key;
                        if (joined) key.push_back(sep);
                        key += lower_text(std::string_view(display).substr(name_at));
                        keyed[i] = {std::move(key), static_cast<uint32_t>(i)};
                        kept[i] = 1;
                      }
                    });
  return kept_in_key_order(ids, keyed, kept);
}

RowGroup path_sorted_rows(const Tree& tree, std::vector<NodeId> ids, size_t limit) {
  sort_ids_by_path(tree, ids);
  return row_group(tree, std::move(ids), limit);
}

}  // namespace kv
