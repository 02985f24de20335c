// The cleanup basket's memory across scans: one file per scan root in the data folder, named
// after a hash of the root's key and holding the items' display paths, which are found again
// in a later tree of the same root.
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
  std::vector<std::string> paths;
  uint64_t saved_at = 0;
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

// The display paths of the live ids, in request order. The caller holds the index lock.
std::vector<std::string> basket_paths(const Tree& tree, const std::vector<NodeId>& ids);

struct BasketRestore {
  std::vector<NodeId> ids;
  uint64_t missing = 0;
  uint64_t kept = 0;
};
// Finds the stored paths in the tree; items marked Keep (or inside a kept folder) in `marks`
// are counted and left out. The caller holds the index lock.
BasketRestore restore_basket_ids(const Tree& tree, const std::vector<std::string>& paths,
                                 const std::vector<Tag>& marks);

}  // namespace kv::remove
