// Writes the generated benchmark tree to disk (bench/tree_writer.h): small files with real
// bytes, larger ones sparse, so a million entries fit on any disk while their sizes stay those
// of the generated shape.
//
//   kv_bench_write_tree DIR [NODES] [--cleanup-items]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gen_tree.h"
#include "tree_writer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [NODES]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  kvbench::TreeShape shape;
  if (argc > 2) shape.nodes = std::strtoull(argv[2], nullptr, 10);
  // The tree of the advice benchmark: the same shape with projects, caches and logs added.
  if (argc > 3 && std::string(argv[3]) == "--cleanup-items") shape.cleanup_items = true;
  if (shape.wide_children > shape.nodes / 10) shape.wide_children = shape.nodes / 10;
  // With the default share of folders the shape runs out of folders long before a million
  // entries and goes on as one chain thousands of levels deep, which no disk tree looks like
  // and which outruns the path limit of the peers. A slightly larger share fills the levels
  // down to the shape's depth limit instead.
  shape.dir_percent = 16;

  std::vector<kvbench::GenEntry> entries;
  size_t dirs = 0;
  size_t longest_name = 0, longest_path = 0;
  kvbench::generate_tree_shape(shape, [&](const kvbench::GenEntry& e) {
    longest_path = std::max(longest_path, e.path.size());
    longest_name = std::max(longest_name, e.path.size() - e.path.rfind('/') - 1);
    if (e.is_dir) ++dirs;
    entries.push_back(e);
  });
  if (!kvbench::write_entries(root, entries)) return 1;
  std::printf("{\"files\":%zu,\"dirs\":%zu,\"longestName\":%zu,\"longestPath\":%zu}\n",
              entries.size() - dirs, dirs, longest_name, longest_path);
  return 0;
}
