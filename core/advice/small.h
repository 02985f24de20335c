// Clutter that takes no space: folders that hold no file at any depth and files of zero bytes,
// below a folder of the index; and the files of that folder that the damaged-file check can
// examine. Zoned, kept, removed and link items are left out with everything below them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/node_lists.h"
#include "core/index/tree.h"
#include "core/remove/protect.h"

namespace kv {

// The format family that a file's extension selects for the damaged-file check.
enum class CheckKind : uint8_t { Png = 0, Jpeg = 1, Gif = 2, Bmp = 3, Webp = 4, Zip = 5, None = 6 };

// The kind of a lower-cased extension (the text after the last "."), by exact match.
CheckKind damage_check_kind(std::string_view lower_ext);

// Zero-byte files that programs make on purpose (locks, journals, markers), which are not
// clutter. `lower_name` is the Unicode lower-cased name.
bool is_marker_file_name(std::string_view lower_name);

// Whether a node is left out because the user marked it keep; an empty function leaves nothing
// out.
using KeepFn = std::function<bool(NodeId)>;
// True for nodes that carry the keep mark themselves; empty when the tree has no marks.
KeepFn keep_marks_of(const Tree& tree);

struct SmallLists {
  std::vector<NodeId> empty_dirs;  // only the outermost folder of a tree of empty folders
  std::vector<NodeId> zero_files;
};

// Both lists below `start` (never the start itself), in walk order. `zones` holds one byte per
// node (zones_of_subtree). The caller holds the index lock.
SmallLists small_stuff_lists(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                             const KeepFn& keep);
// Both lists and the number of checkable files, in one pass (what small_stuff_lists and
// checkable_files give, without walking twice).
SmallLists small_stuff_scan(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                            const KeepFn& keep, size_t& checkable);
// Both lists and the checkable files, as a pass in steps finds them.
struct SmallFinds {
  SmallLists lists;
  std::vector<NodeId> checkable;
};

// Both lists and the checkable files below `start`, zoned items left out (what small_stuff_scan
// with the zones of the whole tree gives), in steps over the node array in id order, so that a
// caller can release the index lock between them. Every step is made with the lock held on the
// same tree (tree_mark); a tree that changed needs a new pass.
class SmallStuffPass {
 public:
  SmallStuffPass(const Tree& tree, NodeId start);
  // One step of about `max_ids` node ids (0: all that is left); true when the pass is done. A
  // small folder is walked in one step.
  bool step(const Tree& tree, size_t max_ids);
  SmallFinds& finds() { return out_; }

 private:
  NodeId start_;
  bool small_ = false;
  size_t next_ = 0;
  std::vector<uint8_t> entered_;  // by id - start
  // For the ids of a step, from its first: what the node is to the walk, and its parent.
  std::vector<uint8_t> reach_;
  std::vector<NodeId> parent_;
  SmallFinds out_;
};

// The non-empty files below `start` whose extension has a check, with their kind, in walk
// order; kind is never None.
std::vector<std::pair<NodeId, uint8_t>> checkable_files(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        const KeepFn& keep);

// The ids sorted by their case-folded paths, counted and summed, with rows for the first
// `limit`.
RowGroup path_sorted_rows(const Tree& tree, std::vector<NodeId> ids, size_t limit);

// The ids in the order of their case-folded paths, leaving out what the delete plan would refuse
// (a drive's lost+found, ...), so that "Add all" offers only what can go. Made from a tree no
// other thread changes (a copy): each id's path, its test and its key in one task, on the
// data-parallel pool. Equal keys keep the order of `ids`. Looks at the disk: no lock is held.
std::vector<NodeId> offerable_in_path_order(const Tree& tree, const std::vector<NodeId>& ids,
                                            const remove::ProtectedRoots& roots,
                                            const remove::ProtectEnv& env);

// The same in two steps, so that only the first reads the tree: the display paths of ids, each
// with where its name begins and its parent; then the test and the order, from those paths
// alone. The paths of each part of kPart ids are kept in one buffer, as tens of thousands of
// strings made on the pool's threads cost more to free than to make.
class OfferPaths {
 public:
  static constexpr size_t kPart = 1024;
  size_t size() const { return at_.size(); }
  std::string_view display(size_t i) const {
    return std::string_view(text_[i / kPart]).substr(at_[i], len_[i]);
  }
  // Where the name begins in display(i); 0 for the root.
  size_t name_at(size_t i) const { return name_at_[i]; }
  NodeId parent(size_t i) const { return parent_[i]; }

 private:
  friend void add_offer_paths(const Tree& tree, const std::vector<NodeId>& ids, size_t to,
                              OfferPaths& out);
  std::vector<std::string> text_;
  std::vector<uint32_t> at_, len_, name_at_;
  std::vector<NodeId> parent_;
};
// Goes on with the paths of the ids after those `out` holds, up to ids[to - 1] at least, in whole
// parts. Made with the tree read by no other thread (a copy, or the index lock held).
void add_offer_paths(const Tree& tree, const std::vector<NodeId>& ids, size_t to, OfferPaths& out);
std::vector<NodeId> offerable_in_path_order(const std::vector<NodeId>& ids, const OfferPaths& paths,
                                            const remove::ProtectedRoots& roots,
                                            const remove::ProtectEnv& env);

}  // namespace kv
