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
// What that pass finds with no zone table, so that the zone pass can run beside it: every node
// inside a zoned folder carries the zone's byte, so drop_zoned then leaves the same lists and
// checkable files as a walk that skipped the zones.
struct SmallFinds {
  SmallLists lists;
  std::vector<NodeId> checkable;
};
SmallFinds small_stuff_finds(const Tree& tree, NodeId start, const KeepFn& keep);
// Leaves out the ids whose zone byte is not 0, keeping the order of the rest.
void drop_zoned(std::vector<NodeId>& ids, const std::vector<uint8_t>& zones);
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

}  // namespace kv
