// The cleanup basket's memory across scans: one file per scan root in the data folder, named
// after a hash of the root's key and holding the items' paths, which are found again in a
// later tree of the same root. A path keeps its exact bytes (a name that is not UTF-8 is
// written as its display text with its bytes in hex beside it), so two names that read alike
// are never taken for each other; a path of an older file that kept only the display text is
// found by that text, and refused when two items of the tree read like it.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/tags.h"
#include "core/index/tree.h"
#include "core/os/error.h"
#include "core/os/path_style.h"

namespace kv::remove {

struct SavedBasket {
  std::string root;
  std::vector<std::string> paths;  // exact bytes, except where display_only says otherwise
  uint64_t saved_at = 0;
  // Per path: read from an older file as display text alone (a name that was not UTF-8).
  std::vector<bool> display_only;
};

std::string basket_dir();
// "<16 hex digits of FNV-1a 64 of the root's key>.json" inside the folder.
std::string basket_file_path(const std::string& dir, std::string_view root,
                             const PathStyle& style = kNativeStyle);
std::string basket_text(const SavedBasket& b);
// The object form (keys in any order, others ignored) or the array form [root, paths,
// saved_at]; none for anything else, a key given twice included.
std::optional<SavedBasket> parse_basket(std::string_view text);

// An empty list removes the file (a missing one is fine); otherwise the file is replaced in
// one step.
std::expected<void, os::OsError> save_basket(const std::string& dir, std::string_view root,
                                             const std::vector<std::string>& paths,
                                             uint64_t saved_at);
// The basket of the root; the empty one when the file is missing, unreadable, malformed or
// written for another root.
SavedBasket load_basket(const std::string& dir, std::string_view root,
                        const PathStyle& style = kNativeStyle);

// The exact paths of the live ids, in request order. The caller holds the index lock.
std::vector<std::string> basket_paths(const Tree& tree, const std::vector<NodeId>& ids);

struct BasketRestore {
  std::vector<NodeId> ids;
  uint64_t missing = 0;  // stored paths that name no live item, or more than one
  uint64_t kept = 0;
};
// Finds the stored paths in the tree; items marked Keep (or inside a kept folder) in `marks`
// are counted and left out. The caller holds the index lock.
BasketRestore restore_basket_ids(const Tree& tree, const SavedBasket& saved,
                                 const std::vector<Tag>& marks);

// The live nodes whose display path is `path` (at most two are looked for: one is the item,
// two means the text does not tell which). The caller holds the index lock.
std::vector<NodeId> nodes_by_display_path(const Tree& tree, std::string_view path);

}  // namespace kv::remove
