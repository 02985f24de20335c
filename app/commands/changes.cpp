// What changed: the comparison with the previous scan, the scan-history trend and the files
// the change journal saw change in the last day.

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/frame/i18n.h"
#include "core/index/rows.h"
#include "core/index/tree_ops.h"
#include "core/os/volumes.h"
#include "core/scan/compare.h"
#include "core/scan/usn.h"
#include "core/views/trend.h"

namespace kv {
namespace {

// Limits only the rows that are sent. The counts in the same reply come from the whole match, so
// they can be larger than the list.
constexpr size_t kRecentRows = 200;

json diff_row_json(const DiffRow& r) {
  json o = json::object();
  o["path"] = r.path;
  // A row need not have a node in the index, and then its id goes out as null.
  o["id"] = or_null(r.id);
  o["old"] = r.old_size;
  o["new"] = r.new_size;
  o["delta"] = r.delta;
  o["isDir"] = r.is_dir;
  o["kind"] = r.kind;
  return o;
}

json diff_rows_json(const std::vector<DiffRow>& rows) {
  json a = json::array();
  for (const DiffRow& r : rows) a.push_back(diff_row_json(r));
  return a;
}

// The snapshot may belong to another scan than the current index. If it was made for scan 4 and
// the current one is 5, the answer is "none" even though a finished comparison is there.
json changes_json(const ChangesSnapshot& s, uint64_t current_id) {
  const bool ours = s.scan_id && *s.scan_id == current_id;
  json o = json::object();
  if (ours && s.state == ChangesState::Ready && s.diff) {
    const ScanDiff& d = *s.diff;
    o["state"] = "ready";
    o["prevAt"] = s.prev_at;
    o["prevBytes"] = s.prev_bytes;
    o["oldTotal"] = d.old_total;
    o["newTotal"] = d.new_total;
    o["delta"] = d.delta;
    o["folders"] = diff_rows_json(d.folders);
    o["added"] = diff_rows_json(d.added);
    o["removed"] = diff_rows_json(d.removed);
    o["resized"] = diff_rows_json(d.resized);
    o["addedFiles"] = d.added_files;
    o["removedFiles"] = d.removed_files;
    o["resizedFiles"] = d.resized_files;
    return o;
  }
  // Also reached when the state is Ready but there is no diff, which gives "none". Both
  // previous-scan keys are still sent, as null, so they exist in every answer.
  o["state"] = ours && s.state == ChangesState::Computing ? "computing" : "none";
  o["prevAt"] = nullptr;
  o["prevBytes"] = nullptr;
  return o;
}

// Runs no comparison itself: it reads what is in the slot at this moment and matches it against
// the generation of the current index, which serves as the scan id.
Reply scan_changes(const Args&, Ctx& c) {
  KV_TRY(cur, current_index(c.state));
  return ok(changes_json(changes_slot().read(), cur.generation));
}

json trend_json(const TrendResult& r) {
  json snaps = json::array();
  for (const Snapshot& s : r.snaps) snaps.push_back(snapshot_json(s));
  json series = json::array();
  // Each series is a pair in array form, the name first and its values second.
  for (const TrendSeries& s : r.series) series.push_back(json::array({s.name, s.values}));
  json o = json::object();
  o["snaps"] = std::move(snaps);
  o["series"] = std::move(series);
  return o;
}

Reply trend(const Args&, Ctx& c) {
  KV_TRY(cur, current_index(c.state));
  std::string root;
  {
    IndexGuard g = lock_index(*cur.state, "trend");
    // Has to come before the path is built, since an empty tree has no node 0.
    if (g.tree().empty()) return fail(translate("err.notScanned"));
    root = full_path(g.tree(), 0);
    release_index_lock(g);
  }
  // The history is loaded from its file after the lock is gone; the copied root path is all this
  // step needs from the index.
  return ok(trend_json(trend_of_root(load_scan_history(scan_history_path()), root)));
}

Reply recent_changes(const Args&, Ctx& c) {
  if (!journal_rights()) return fail(translate("usn.needAdmin"));
  KV_TRY(cur, current_index(c.state));
  const std::string root = cur.state->root;
  // There are two ways to get no journal. A failed read ends the command with its error, while a
  // successful read that finds none is a normal answer with journal set to false and the drive it
  // concerns. The volume is read before the index lock is taken.
  KV_TRY(journal, read_volume_journal(root));
  if (!journal) {
    json none = json::object();
    none["journal"] = false;
    none["drive"] = os::drive_root_of(root);
    return ok(std::move(none));
  }
  IndexGuard g = lock_index(*cur.state, "recent_changes");
  const Tree& t = g.tree();
  // Matching needs one file reference per node, held in a list parallel to the nodes. If the
  // lengths differ, the records cannot be tied to nodes and the command ends with a message.
  if (t.empty() || t.file_refs.size() != t.nodes.size()) {
    release_index_lock(g);
    return fail(translate("usn.needMft"));
  }
  const ChangeMatch m = match_changes_to_nodes(t, *journal, recent_changes_cutoff(filetime_now()));
  std::vector<ListRow> found;
  // With 350 matches the first 200 become rows, while created, deleted and records stay as counted
  // over the whole match.
  for (size_t i = 0; i < m.entries.size() && i < kRecentRows; ++i)
    found.push_back(list_row(t, m.entries[i].first));
  release_index_lock(g);
  read_disk_facts(found);
  json rows = json::array();
  // found[i] was made from m.entries[i], so the shared index joins a row with its reason. Sorting
  // or dropping rows in between would put labels on the wrong files.
  for (size_t i = 0; i < found.size(); ++i) {
    json r = list_row_json(found[i]);
    r["what"] = usn_reason_label(m.entries[i].second);
    rows.push_back(std::move(r));
  }
  json o = json::object();
  o["rows"] = std::move(rows);
  o["created"] = m.created;
  o["deleted"] = m.deleted;
  o["records"] = m.records;
  return ok(std::move(o));
}

}  // namespace

void register_changes_commands() {
  register_handler("scan_changes", scan_changes);
  register_handler("trend", trend);
  register_handler("recent_changes", recent_changes, RunOn::Blocking);
}

}  // namespace kv
