// Writes the generated benchmark tree to disk: folders first, then the files from several
// threads. Files up to 4 KiB get real bytes, larger ones are sparse, so a million entries fit
// on any disk while their sizes stay those of the generated shape.
//
//   kv_bench_write_tree DIR [NODES] [--cleanup-items]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gen_tree.h"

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

  std::vector<kvbench::GenEntry> files;
  size_t dirs = 0;
  bool ok = true;
  size_t longest_name = 0, longest_path = 0;
  kvbench::generate_tree_shape(shape, [&](const kvbench::GenEntry& e) {
    longest_path = std::max(longest_path, e.path.size());
    longest_name = std::max(longest_name, e.path.size() - e.path.rfind('/') - 1);
    if (e.is_dir) {
      if (ok && mkdir((root + "/" + e.path).c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "mkdir %s: %s\n", e.path.c_str(), std::strerror(errno));
        ok = false;
      }
      ++dirs;
    } else {
      files.push_back(e);
    }
  });
  if (!ok) return 1;
  static const std::string block(4096, 'k');
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const auto& f = files[i];
      int fd = open((root + "/" + f.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        failed = true;
        continue;
      }
      bool good = f.size <= block.size()
                      ? write(fd, block.data(), f.size) == static_cast<ssize_t>(f.size)
                      : ftruncate(fd, static_cast<off_t>(f.size)) == 0;
      if (!good) failed = true;
      close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < 8; ++i) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (failed) {
    std::fprintf(stderr, "some files could not be written\n");
    return 1;
  }
  std::printf("{\"files\":%zu,\"dirs\":%zu,\"longestName\":%zu,\"longestPath\":%zu}\n",
              files.size(), dirs, longest_name, longest_path);
  return 0;
}
