// Deterministic, realistically shaped file trees for benchmarks: varied depth and fan-out,
// name lengths and extensions, a size spread from empty files to large videos, and one
// folder with a very large number of children. The same shape can be built in memory or
// written to disk from the entries.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/index/tree.h"

namespace kvbench {

struct TreeShape {
  uint64_t seed = 42;
  size_t nodes = 1'000'000;        // total entries below the root, the wide folder included
  size_t wide_children = 100'000;  // files of the one wide folder ("wide" below the root)
  int max_depth = 9;
  int min_fanout = 2;
  int max_fanout = 40;
  int dir_percent = 12;  // share of folders among the entries of a folder above max_depth
  // Off by default, so the other benchmarks keep their tree: when set, some folders become
  // projects (node_modules beside package.json and a lock file, target beside Cargo.toml,
  // __pycache__), some get a large log, and the root gets the caches of pip, npm and the
  // thumbnailer, so that the cleanup rules find something everywhere.
  bool cleanup_items = false;
};

struct GenEntry {
  std::string path;   // relative to the root, '/'-separated
  uint64_t size = 0;  // 0 for folders
  bool is_dir = false;
};

// Yields every entry, parents before children and each folder's entries together, in the
// same order for the same shape.
void generate_tree_shape(const TreeShape& shape, const std::function<void(const GenEntry&)>& fn);

// The shape as a finalized in-memory tree rooted at `root`, built as a folder walk builds it.
kv::Tree build_generated_tree(const TreeShape& shape, const std::string& root = "/bench");
// The entries that `each` hands to its argument, in the order generate_tree_shape yields them
// (each folder's together, parents first), as a finalized tree; `nodes` is a size hint.
using EntrySource = std::function<void(const std::function<void(const GenEntry&)>&)>;
kv::Tree build_tree_from(const EntrySource& each, size_t nodes, const std::string& root = "/bench");

}  // namespace kvbench
