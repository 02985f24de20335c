/*
 * Saves the finished scan's tree as the index file of its root, unless the scan was cancelled or a
 * newer one has already been saved. after_scan first reads the old file's time and size for the
 * new header, then encodes the tree under its lock, and finally writes under the save lock.
 * Cancellation is tested again under both locks, since it can come while waiting for them. The two
 * locks are not held together. Outcomes go to the log, as the caller gets no result.
 */
#include "core/scan/after_scan.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/frame/log.h"
#include "core/os/error.h"
#include "core/scan/index_file.h"

namespace kv {
namespace {

// The newest scan id saved per root key, and the lock that makes the test and the write one
// step, so an older scan that ends late cannot replace a newer scan's file.
std::mutex& save_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, uint64_t>& newest_saved() {
  static auto* m = new std::map<std::string, uint64_t>;
  return *m;
}

}  // namespace

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void after_scan(const std::shared_ptr<ScanState>& st, uint64_t scan_id,
                const std::string& index_folder, std::optional<std::pair<uint64_t, int64_t>> usn) {
  if (st->cancel.load()) return;
  std::optional<std::pair<uint64_t, uint64_t>> prev;
  // This has to come before the write, which replaces the file being read. A file that does not
  // exist is normal for a first scan and is not logged.
  if (auto old = load_saved_index(index_folder, st->root))
    prev = std::pair{old->first.scanned_at, old->first.bytes};
  else if (old.error() != os::os_error(ENOENT).text)
    log_line("index", "previous index of " + st->root + " not read: " + old.error());

  const auto t1 = std::chrono::steady_clock::now();
  const std::string replaced_line =
      "not saved: scan " + std::to_string(scan_id) + " was replaced by a newer one";
  IndexHeader h;
  h.root = st->root;
  h.scanned_at = unix_now();
  h.usn = usn;
  h.prev = prev;
  std::string file;
  bool replaced = false;
  {
    // Only the encoding happens under the tree's lock; the disk is written after it.
    std::lock_guard tree_lock(st->mutex);
    replaced = st->cancel.load();
    if (!replaced) {
      const Tree& t = st->tree;
      // Node 0 supplies the totals for the whole scan, so the tree must have at least one node
      // here.
      h.files = t.nodes[0].files;
      h.dirs = t.nodes[0].dirs;
      h.bytes = t.nodes[0].size;
      h.nodes = t.nodes.size();
      file = encode_index_file(t, h);
    }
  }
  std::expected<std::pair<std::string, uint64_t>, std::string> saved;
  if (!replaced) {
    std::lock_guard save_lock(save_mutex());
    auto& newest = newest_saved()[index_root_key(st->root)];
    // A root not saved before starts at 0. If scan 7 has been saved, scan 5 stops here because 7 >
    // 5.
    replaced = st->cancel.load() || newest > scan_id;
    if (!replaced) {
      saved = write_index_file(index_folder, h.root, file);
      // The id is recorded only after a successful write, so a failed save does not keep another
      // scan from saving.
      if (saved) newest = scan_id;
    }
  }
  if (replaced) {
    log_line("index", replaced_line);
    return;
  }
  if (!saved) {
    log_line("index", "save failed: " + saved.error());
    return;
  }
  // The time covers encoding, waiting for the locks and writing, but not reading the previous
  // index.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, " (%.1f MB) in %.0f ms",
                static_cast<double>(saved->second) / 1048576.0, ms);
  log_line("index", "saved " + saved->first + buf);
}

}  // namespace kv
