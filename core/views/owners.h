// How many files and bytes each account owns below a folder, counted as a background job on the
// files and paths copied out of the tree, and the largest files of one account.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/job_slot.h"
#include "core/index/path_table.h"
#include "core/index/tree.h"
#include "core/os/error.h"

namespace kv {

// Owner indexes are 16 bits wide in the answer, the map and the `owner` argument.
inline constexpr size_t kMaxOwners = 65536;
inline constexpr uint64_t kOwnerFilesMax = 1000;

struct OwnerRow {
  uint16_t owner = 0;  // first-seen order during the count
  std::string name;
  uint64_t bytes = 0;
  uint64_t files = 0;
};

struct OwnersResult {
  NodeId root = 0;
  std::vector<OwnerRow> rows;  // bytes descending
  // (file, owner index) of every file whose owner was read.
  std::vector<std::pair<NodeId, uint16_t>> owner_map;
  uint64_t unreadable = 0;
};

// One count. A new job is idle (not running, no result) with generation 0, which no scan has.
// The result is shared, so a reader keeps it after the record's lock is released.
struct OwnersJob : JobRecord<Timed<std::shared_ptr<const OwnersResult>>> {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  uint64_t generation = 0;  // the index generation the job was started on
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};
};

// The platform calls of a count; tests replace them.
struct OwnerCalls {
  std::function<std::expected<std::string, os::OsError>(const std::string& path)> key_of;
  std::function<std::optional<std::string>(const std::string& key)> name_of;
};
OwnerCalls system_owner_calls();
// The calls a new count starts with; tests swap them and put them back.
OwnerCalls& owner_calls();

// (file id, size) of every live file at or below the node, in id order.
std::vector<std::pair<NodeId, uint64_t>> files_under_node(const Tree& tree, NodeId id);

// What a count needs of the tree, taken under the index lock: the files and their paths.
struct OwnerFiles {
  NodeId root = 0;
  std::vector<std::pair<NodeId, uint64_t>> files;
  PathTable paths;  // one path per file, in the same order
};
OwnerFiles owner_files_of(const Tree& tree, NodeId id);

// Counts the owners of the files; the job's counters and cancel flag are its progress. Files
// not yet asked about when the job is cancelled count as unreadable. Needs no lock.
OwnersResult count_owners(const OwnerFiles& files, OwnersJob& progress, const OwnerCalls& calls);
// The same for the files at or below `id`, the caller holding the index lock.
OwnersResult count_owners(const Tree& tree, NodeId id, OwnersJob& progress,
                          const OwnerCalls& calls);

// Stores the outcome with the time it took into the job and ends it.
void finish_owners_job(OwnersJob& job, OwnersResult result);

// The owner's files by size, largest first (equal sizes by smaller id), at most `limit`; ids
// beyond the tree are left out.
std::vector<NodeId> files_of_owner(const Tree& tree, const OwnersResult& result, uint16_t owner,
                                   size_t limit);
// The same in two steps, so that only the sizes are read with the lock held, and in slices:
// the owner's ids in id order (no tree needed), then the largest of them, fed one by one.
std::vector<NodeId> owner_file_ids(const OwnersResult& result, uint16_t owner);
class LargestFiles {
 public:
  explicit LargestFiles(size_t limit);
  void add(const Tree& tree, NodeId id);
  std::vector<NodeId> take();

 private:
  using Pair = std::pair<uint64_t, NodeId>;
  static bool larger(const Pair& a, const Pair& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }
  size_t limit_;
  std::priority_queue<Pair, std::vector<Pair>, bool (*)(const Pair&, const Pair&)> heap_;
};

}  // namespace kv
