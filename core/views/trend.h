// The scan history: a small record of every finished scan in one file of the data folder, and
// the trend of a root's total and biggest folders over its earlier scans.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame/json.h"
#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

inline constexpr size_t kSnapshotsPerRoot = 200;
inline constexpr size_t kSnapshotTop = 20;

using TopEntry = std::pair<std::string, uint64_t>;

// Names and the root are display text (U+FFFD for bytes that are not UTF-8).
struct Snapshot {
  std::string root;
  uint64_t at = 0;  // seconds since 1970
  uint64_t size = 0;
  uint64_t files = 0;
  std::vector<TopEntry> top;  // the root's largest children, largest first
  bool operator==(const Snapshot&) const = default;
};

// In the order the snapshots were appended.
struct ScanHistory {
  std::vector<Snapshot> snaps;
};

struct TrendSeries {
  std::string name;
  std::vector<uint64_t> values;  // one per snapshot
  bool operator==(const TrendSeries&) const = default;
};

struct TrendResult {
  std::vector<Snapshot> snaps;  // by time, ties in file order
  std::vector<TrendSeries> series;
};

std::string scan_history_path();
std::string scan_history_path(const std::string& data_dir);

// Strict reading: "snaps" and the five snapshot keys required, other keys skipped, no key twice,
// exact types (no negative or fractional numbers), top entries exactly [name, size], nothing but
// white space after the object.
std::expected<ScanHistory, std::string> parse_scan_history(std::string_view text);
std::string scan_history_text(const ScanHistory& history);
// Never fails: a missing, unreadable or malformed file is an empty history.
ScanHistory load_scan_history(const std::string& path);
// Replaces the file in one step, so a crash or a full disk mid-write keeps the previous history.
std::expected<void, std::string> save_scan_history(const ScanHistory& history,
                                                   const std::string& path);

// The tree must have its root; a finalized tree's child order gives the top list.
Snapshot snapshot_of_tree(const Tree& tree, uint64_t at);
// Appends, then keeps the root's newest 200 in file order. The root's key is its exact text, or
// its lower case where the style folds case.
void append_snapshot(ScanHistory& history, Snapshot snapshot,
                     const PathStyle& style = kNativeStyle);
// Loads the file, appends and saves it back under one process-wide lock, so two after-scan steps
// that end together both keep their snapshot.
std::expected<void, std::string> record_snapshot(const std::string& path, Snapshot snapshot,
                                                 const PathStyle& style = kNativeStyle);

// The key the trend matches roots by: trailing separators removed (never the only one), letter
// case folded where the style folds it.
std::string trend_root_key(std::string_view root, const PathStyle& style = kNativeStyle);
std::vector<Snapshot> trend_snaps_for_root(const ScanHistory& history, std::string_view root,
                                           const PathStyle& style = kNativeStyle);
// The total first (named by "trend.all"), then up to `limit` of the latest snapshot's top
// entries, each found in every snapshot by its name with ASCII letters folded, 0 where absent.
std::vector<TrendSeries> trend_series(const std::vector<Snapshot>& snaps, size_t limit);
TrendResult trend_of_root(const ScanHistory& history, std::string_view root,
                          const PathStyle& style = kNativeStyle);

// Writes the field "top" as an array of [name, size] pairs into the object.
void write_top_field(json& object, const std::vector<TopEntry>& top);
json snapshot_json(const Snapshot& s);

}  // namespace kv
