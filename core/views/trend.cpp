/*
 * Keeps a JSON history of scan totals and turns it into series over time. record_snapshot loads
 * the file, appends one snapshot, drops the surplus of that root and saves the whole history
 * again, all under one process-wide lock. For reading, trend_of_root picks the snapshots of one
 * root, sorts them by time and builds a series for the total and for the largest entries of the
 * newest scan. Roots are compared through two different keys, one for the limit and one for the
 * trend.
 */
#include "core/views/trend.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/json_reader.h"
#include "core/frame/record_file.h"
#include "core/index/child_order.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {
namespace {

std::mutex& history_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::string unreadable(const char* why) { return std::string("scan history: ") + why; }

// Negative numbers and fractions are turned down here, so that get does not convert them quietly.
bool is_u64(const json& v) { return v.is_number_unsigned(); }

std::expected<Snapshot, std::string> read_snapshot(const json& o) {
  if (!o.is_object()) return std::unexpected(unreadable("a snapshot is not an object"));
  Snapshot s;
  // One flag per required key, in the order root, at, size, files, top. Other keys are passed over
  // without an error.
  bool seen[5] = {};
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "root") {
      if (!v.is_string()) return std::unexpected(unreadable("root is not a string"));
      s.root = v.get<std::string>();
      seen[0] = true;
    } else if (k == "at" || k == "size" || k == "files") {
      if (!is_u64(v)) return std::unexpected(unreadable("a count is not a whole number"));
      const uint64_t n = v.get<uint64_t>();
      if (k == "at") s.at = n, seen[1] = true;
      if (k == "size") s.size = n, seen[2] = true;
      if (k == "files") s.files = n, seen[3] = true;
    } else if (k == "top") {
      if (!v.is_array()) return std::unexpected(unreadable("top is not a list"));
      for (const json& e : v) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !is_u64(e[1]))
          return std::unexpected(unreadable("a top entry is not [name, size]"));
        s.top.emplace_back(e[0].get<std::string>(), e[1].get<uint64_t>());
      }
      seen[4] = true;
    }
  }
  if (!std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; }))
    return std::unexpected(unreadable("a snapshot key is missing"));
  return s;
}

// The per-root key of the 200 limit: the whole root, folded only where case folds.
std::string limit_key(std::string_view root, const PathStyle& style) {
  // Keeps trailing separators, unlike trend_root_key: with / as the separator, /data and /data/
  // each have their own limit but share one trend.
  return style.fold_case ? lower_text(root) : std::string(root);
}

// Folds A to Z only and compares other bytes as they are: Temp equals TEMP, but É does not equal
// é. The path style plays no part.
bool same_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string scan_history_path(const std::string& data) {
  return (std::filesystem::path(data) / "scan-history.json").string();
}
std::string scan_history_path() { return scan_history_path(data_dir()); }

// Stops at the first snapshot that does not read, so the result is either the whole history or an
// error, never a part of it.
std::expected<ScanHistory, std::string> parse_scan_history(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return std::unexpected(unreadable(parsed.error().c_str()));
  const json& top = *parsed;
  if (!top.is_object()) return std::unexpected(unreadable("not an object"));
  auto it = top.find("snaps");
  if (it == top.end() || !it->is_array()) return std::unexpected(unreadable("no list of scans"));
  ScanHistory h;
  h.snaps.reserve(it->size());
  for (const json& o : *it) {
    auto s = read_snapshot(o);
    if (!s) return std::unexpected(s.error());
    h.snaps.push_back(std::move(*s));
  }
  return h;
}

void write_top_field(json& object, const std::vector<TopEntry>& top) {
  json arr = json::array();
  for (const auto& [name, size] : top) arr.push_back(json::array({name, size}));
  object["top"] = std::move(arr);
}

// Writes the five keys that read_snapshot requires; leaving one out would make the whole history
// unreadable.
json snapshot_json(const Snapshot& s) {
  json o = json::object();
  o["root"] = s.root;
  o["at"] = s.at;
  o["size"] = s.size;
  o["files"] = s.files;
  write_top_field(o, s.top);
  return o;
}

std::string scan_history_text(const ScanHistory& history) {
  json arr = json::array();
  for (const Snapshot& s : history.snaps) arr.push_back(snapshot_json(s));
  json o = json::object();
  o["snaps"] = std::move(arr);
  return dump_compact(o);
}

ScanHistory load_scan_history(const std::string& path) {
  const RecordBytes file = load_record(path);
  if (file.state != RecordState::read) return {};
  // A damaged history reads as none: the next scan starts it again.
  auto h = parse_scan_history(file.bytes);
  return h ? std::move(*h) : ScanHistory{};
}

std::expected<void, std::string> save_scan_history(const ScanHistory& history,
                                                   const std::string& path) {
  auto w = save_record(path, scan_history_text(history));
  if (!w) return std::unexpected(w.error().text);
  return {};
}

Snapshot snapshot_of_tree(const Tree& tree, uint64_t at) {
  Snapshot s;
  s.root = node_name_text(tree, 0);
  s.at = at;
  s.size = tree.node(0).size;
  s.files = tree.node(0).files;
  const ChildList kids = sorted_children(tree, 0, SortKey::Size, true);
  for (size_t i = 0; i < kids.size() && i < kSnapshotTop; ++i)
    s.top.emplace_back(node_name_text(tree, kids[i]), tree.node(kids[i]).size);
  return s;
}

void append_snapshot(ScanHistory& history, Snapshot snapshot, const PathStyle& style) {
  // Taken before the snapshot is moved from.
  const std::string key = limit_key(snapshot.root, style);
  history.snaps.push_back(std::move(snapshot));
  size_t count = 0;
  for (const Snapshot& s : history.snaps) count += limit_key(s.root, style) == key;
  if (count <= kSnapshotsPerRoot) return;
  size_t drop = count - kSnapshotsPerRoot;
  // The surplus goes from the front, where the earliest added ones are. With a limit of 200 and
  // 202 snapshots of this root, its first two are dropped; other roots keep theirs.
  std::erase_if(history.snaps, [&](const Snapshot& s) {
    if (drop == 0 || limit_key(s.root, style) != key) return false;
    --drop;
    return true;
  });
}

std::expected<void, std::string> record_snapshot(const std::string& path, Snapshot snapshot,
                                                 const PathStyle& style) {
  // Held from load to save, as two scans finishing together could otherwise both load the same
  // history, and the later save would lose the other's snapshot.
  std::lock_guard g(history_mutex());
  ScanHistory h = load_scan_history(path);
  append_snapshot(h, std::move(snapshot), style);
  return save_scan_history(h, path);
}

// Gives one key to roots that differ only in trailing separators, or in case where case folds:
// with / as the separator, /data/ becomes /data.
std::string trend_root_key(std::string_view root, const PathStyle& style) {
  size_t end = root.size();
  while (end > 0 && root[end - 1] == style.sep) --end;
  // The root of the file system is its one separator, never an empty key.
  if (end == 0 && !root.empty() && !style.fold_case) end = 1;
  std::string_view kept = root.substr(0, end);
  return style.fold_case ? lower_text(kept) : std::string(kept);
}

std::vector<Snapshot> trend_snaps_for_root(const ScanHistory& history, std::string_view root,
                                           const PathStyle& style) {
  const std::string key = trend_root_key(root, style);
  std::vector<Snapshot> out;
  for (const Snapshot& s : history.snaps)
    if (trend_root_key(s.root, style) == key) out.push_back(s);
  // The history is in the order of adding, while trend_series takes the last snapshot as the
  // newest. Equal times keep their order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.at < b.at; });
  return out;
}

// Each series has one value per snapshot, so a position means the same scan in all of them. The
// first is the total, and with no snapshots it comes alone and empty.
std::vector<TrendSeries> trend_series(const std::vector<Snapshot>& snaps, size_t limit) {
  std::vector<TrendSeries> out;
  TrendSeries all{translate("trend.all"), {}};
  for (const Snapshot& s : snaps) all.values.push_back(s.size);
  out.push_back(std::move(all));
  if (snaps.empty()) return out;
  const auto& latest = snaps.back().top;
  for (size_t i = 0; i < latest.size() && i < limit; ++i) {
    TrendSeries ser{latest[i].first, {}};
    for (const Snapshot& s : snaps) {
      // 0 stands for a name the snapshot does not list, whether it was missing then or just
      // outside the largest. If Videos is 500 now and unlisted in the scan before, its values are
      // 0, 500.
      uint64_t v = 0;
      for (const auto& [name, size] : s.top)
        if (same_ascii_folded(name, latest[i].first)) {
          v = size;
          break;
        }
      ser.values.push_back(v);
    }
    out.push_back(std::move(ser));
  }
  return out;
}

TrendResult trend_of_root(const ScanHistory& history, std::string_view root,
                          const PathStyle& style) {
  TrendResult r;
  r.snaps = trend_snaps_for_root(history, root, style);
  r.series = trend_series(r.snaps, 5);
  return r;
}

}  // namespace kv
