/*
 * Makes every folder on the calling thread while collecting pointers to the file entries, then
 * lets eight threads claim files through one atomic index, so no file is opened before its parent
 * folder exists.
 */
#include "tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kvbench {

bool write_entries(const std::string& root, const std::vector<GenEntry>& entries) {
  std::vector<const GenEntry*> files;
  for (const auto& e : entries) {
    if (!e.is_dir) {
      files.push_back(&e);
      continue;
    }
    if (mkdir((root + "/" + e.path).c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "mkdir %s: %s\n", e.path.c_str(), std::strerror(errno));
      return false;
    }
  }
  static const std::string block(4096, 'k');
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Creating files is bound by the file system's metadata path, which several threads keep busy.
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const GenEntry& f = *files[i];
      const int fd =
          open((root + "/" + f.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        // A failed file does not stop the rest; the flag only turns the final result to false.
        failed = true;
        continue;
      }
      // Both sides of the limit: 4096 bytes are written from the shared block, 4097 only set the
      // length. A short write counts as a failure.
      const bool good = f.size <= block.size()
                            ? write(fd, block.data(), f.size) == static_cast<ssize_t>(f.size)
                            : ftruncate(fd, static_cast<off_t>(f.size)) == 0;
      if (!good) failed = true;
      close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < 8; ++i) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (failed) std::fprintf(stderr, "some files could not be written\n");
  return !failed;
}

}  // namespace kvbench
