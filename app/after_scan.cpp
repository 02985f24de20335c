#include "app/after_scan.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "core/advice/matcher.h"
#include "core/advice/suggestions.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/subtree_walk.h"
#include "core/index/tags.h"
#include "core/index/tree_copy.h"
#include "core/os/error.h"
#include "core/scan/compare.h"
#include "core/scan/index_file.h"
#include "core/views/trend.h"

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

// Bytes of the tree copied per hold of its lock.
constexpr size_t kCopyBytesPerHold = size_t{16} << 20;

// The tree's lock, its long holds written to the log as the commands' index lock writes them.
class TimedTreeLock {
 public:
  explicit TimedTreeLock(ScanState& st)
      : lock_(st.mutex), start_(std::chrono::steady_clock::now()) {}
  ~TimedTreeLock() {
    const double ms = ms_since(start_);
    if (ms > 20.0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "after_scan held the index lock %.1f ms", ms);
      log_line("ipc", buf);
    }
  }
  TimedTreeLock(const TimedTreeLock&) = delete;
  TimedTreeLock& operator=(const TimedTreeLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  std::chrono::steady_clock::time_point start_;
};

// The scan history lives beside the index folder, in the data folder.
std::string history_path_of(const std::string& index_folder) {
  const size_t slash = index_folder.rfind('/');
  return scan_history_path(slash == std::string::npos ? std::string(".")
                                                      : index_folder.substr(0, slash ? slash : 1));
}

}  // namespace

void after_scan(const std::shared_ptr<ScanState>& st, uint64_t scan_id,
                const std::string& index_folder, std::optional<std::pair<uint64_t, int64_t>> usn,
                bool ignores_cancel) {
  auto stopped = [&] { return ignores_cancel ? st->replaced.load() : st->cancel.load(); };
  if (stopped()) return;
  const auto t0 = std::chrono::steady_clock::now();
  // A previous index that cannot be read, for whatever reason, makes this a first scan.
  std::optional<std::pair<IndexHeader, Tree>> previous;
  std::optional<std::pair<uint64_t, uint64_t>> prev;
  if (auto old = load_saved_index(index_folder, st->root)) {
    prev = std::pair{old->first.scanned_at, old->first.bytes};
    previous = std::move(*old);
    changes_slot().set_computing(scan_id);
  }

  const auto t1 = std::chrono::steady_clock::now();
  const std::string replaced_line =
      "not saved: scan " + std::to_string(scan_id) + " was replaced by a newer one";
  IndexHeader h;
  h.root = st->root;
  h.scanned_at = unix_now();
  h.usn = usn;
  h.prev = prev;
  std::string file;
  Snapshot snapshot;
  Tree copy;
  bool replaced = false;
  // What the rules' patterns read from the environment and the disk, read before the lock.
  const PatternEnv pattern_env = snapshot_pattern_env();
  // The index lock is held only to copy the tree, in parts, into memory made ready before; the
  // rules, the encoding, the snapshot, the comparison and the really-freed job all read the
  // copy. The marks are brought up to date first, as every index lock does, so that the groups
  // and the job carry the key the suggestions ask for.
  TreeCopySize size;
  {
    TimedTreeLock lock(*st);
    replaced = stopped();
    if (!replaced) size = tree_copy_size(st->tree);
  }
  if (!replaced) {
    // The copy is made in parts, a hold each, and started again when the tree changed between
    // two; after three changes the rest is copied in one hold.
    copy = room_for_tree_copy(size);
    std::optional<TreeCopier> copier;
    TreeMark mark;
    for (int restarts = 0;;) {
      TimedTreeLock lock(*st);
      replaced = stopped();
      if (replaced) break;
      refresh_tag_map(st->tree);
      if (!copier || tree_mark(st->tree) != mark) {
        if (copier) ++restarts;
        mark = tree_mark(st->tree);
        copier.emplace(st->tree, copy);
      }
      if (copier->step(st->tree, restarts >= 3 ? 0 : kCopyBytesPerHold)) break;
    }
  }
  if (!replaced) {
    const Tree& t = copy;
    h.files = t.nodes[0].files;
    h.dirs = t.nodes[0].dirs;
    h.bytes = t.nodes[0].size;
    h.nodes = t.nodes.size();
    // Everything the rules find counts here, kept and antivirus folders too, so that the groups
    // can serve the suggestions when nothing is left out there either.
    const RuleSet& rules = cleanup_rules();
    if (auto groups = match_rules(t, 0, rules, unix_now(), {}, pattern_env)) {
      h.reclaimable = reclaimable_bytes(*groups, rules);
      offer_unskipped_groups(scan_id, t,
                             std::make_shared<const std::vector<RuleGroup>>(std::move(*groups)));
    }
    file = encode_index_file(t, h);
    snapshot = snapshot_of_tree(t, h.scanned_at);
  }
  std::expected<std::pair<std::string, uint64_t>, std::string> saved;
  if (!replaced) {
    std::lock_guard save_lock(save_mutex());
    auto& newest = newest_saved()[index_root_key(st->root)];
    replaced = stopped() || newest > scan_id;
    if (!replaced) {
      saved = write_index_file(index_folder, h.root, file);
      if (saved) newest = scan_id;
    }
  }
  if (replaced) {
    log_line("index", replaced_line);
    return;
  }
  if (!saved) {
    log_line("index", "save failed: " + saved.error());
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%.1f MB) in %.0f ms",
                  static_cast<double>(saved->second) / 1048576.0, ms_since(t1));
    log_line("index", "saved " + saved->first + buf);
  }

  if (auto r = record_snapshot(history_path_of(index_folder), std::move(snapshot)); !r)
    log_line("trend", "save failed: " + r.error());

  if (!previous) {
    changes_slot().set_none(scan_id);
  } else {
    ScanDiff d = diff_scan_trees(previous->second, copy, 50);
    previous->second = Tree{};
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  ": %+.2f GB, %zu folders, %llu new, %llu removed, %llu resized in %.0f ms",
                  static_cast<double>(d.delta) / 1073741824.0, d.folders.size(),
                  static_cast<unsigned long long>(d.added_files),
                  static_cast<unsigned long long>(d.removed_files),
                  static_cast<unsigned long long>(d.resized_files), ms_since(t0));
    log_line("changes", "vs " + std::to_string(previous->first.scanned_at) + buf);
    changes_slot().set_ready(scan_id, previous->first.scanned_at, previous->first.bytes,
                             std::move(d));
  }

  // The suggestions the page asks for next are worded from the catalogue, which is read on first
  // use: here, rather than in their answer.
  (void)translate("err.noSuggestion");
  // The scan id is the index generation the suggestions key their job by, so a `suggestions`
  // call for this tree finds this job.
  std::shared_ptr<HonestJob> job = spawn_named_job(scan_id, std::move(copy));
  job->wait_finished();
  auto result = job->result_copy();
  if (!result || !saved) return;
  const uint64_t honest = honest_reclaimable(*result, cleanup_rules());
  std::lock_guard save_lock(save_mutex());
  // A newer scan's file is never rewritten with this scan's figure.
  if (newest_saved()[index_root_key(st->root)] != scan_id) return;
  if (auto r = rewrite_index_header(index_folder, st->root, honest); !r)
    log_line("index", "header update failed: " + r.error());
}

}  // namespace kv
