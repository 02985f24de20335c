// What changed between the previous saved scan of a root and the new one, and the process-wide
// slot that holds the comparison of the current scan for the page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

inline constexpr uint8_t kDiffAdded = 1;
inline constexpr uint8_t kDiffRemoved = 2;
inline constexpr uint8_t kDiffResized = 3;

struct DiffRow {
  std::string path;          // display path: in the old tree for removed rows, else the new
  std::optional<NodeId> id;  // in the new tree; none for removed rows
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  int64_t delta = 0;
  bool is_dir = false;
  uint8_t kind = 0;
  bool operator==(const DiffRow&) const = default;
};

struct ScanDiff {
  std::vector<DiffRow> folders;  // new folders, and folders whose change no subfolder explains
  std::vector<DiffRow> added;    // new files, those below new folders included
  std::vector<DiffRow> removed;  // gone files and folders
  std::vector<DiffRow> resized;  // files whose size differs
  uint64_t old_total = 0;
  uint64_t new_total = 0;
  int64_t delta = 0;
  uint64_t added_files = 0;
  uint64_t removed_files = 0;
  uint64_t resized_files = 0;
  bool operator==(const ScanDiff&) const = default;
};

// Compares the previous tree of a root with the new one (both hold their root). Children are
// paired by name key: the exact name bytes, or the lower-cased name where the style folds case.
// Each list holds its first `limit` rows of a stable sort of every row made (folders and resized
// by absolute change, added and removed by the larger size); the counters count every item.
// Folders whose size, file count and time are unchanged, and links to folders, are not entered.
ScanDiff diff_scan_trees(const Tree& old_tree, const Tree& new_tree, size_t limit,
                         const PathStyle& style = kNativeStyle);

enum class ChangesState : uint8_t { None = 0, Computing = 1, Ready = 2 };

// What a reader copies out of the slot.
struct ChangesSnapshot {
  std::optional<uint64_t> scan_id;
  ChangesState state = ChangesState::None;
  uint64_t prev_at = 0;
  uint64_t prev_bytes = 0;
  std::optional<ScanDiff> diff;  // in state ready only
};

// The comparison of the newest scan that reached its after-scan step. Each write belongs to a
// scan id and is ignored when the slot already holds a newer scan's, so an older step that ends
// late cannot replace a newer one's result.
class ChangesSlot {
 public:
  // Each returns false when it was ignored for a newer scan's content.
  bool set_computing(uint64_t scan_id);
  bool set_ready(uint64_t scan_id, uint64_t prev_at, uint64_t prev_bytes, ScanDiff diff);
  bool set_none(uint64_t scan_id);
  ChangesSnapshot read() const;
  // Back to the start state (no scan id); for tests that run several application states.
  void reset();

 private:
  bool accepts(uint64_t scan_id) const { return !content_.scan_id || scan_id >= *content_.scan_id; }
  mutable std::mutex mutex_;
  ChangesSnapshot content_;
};

ChangesSlot& changes_slot();

}  // namespace kv
