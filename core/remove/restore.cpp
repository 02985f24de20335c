/*
 * Takes one history record, finds the trash entries that belong to it, moves them back and writes
 * the result into the record. history_restore refuses unsuitable records, restore_request picks
 * the open items and the time window, and restore_from_bin matches entries by path and time and
 * puts each item into one of four lists. The lists carry places in the record's item list, and the
 * final update uses them to mark what came back. Listing and moving go through RestoreOps, so the
 * matching does not depend on a real trash.
 */
#include "core/remove/restore.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/os/local_time.h"
#include "core/os/volumes.h"

namespace kv::remove {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day comes last and January and February belong to
  // the year before. 1970-01-01 gives year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For m > 2 the -3 becomes a huge unsigned number, but the sum wraps back to m - 3: March gives
  // 0, while January gives 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Drops trailing slashes so that "/a/b/" and "/a/b" compare equal; "/" itself stays.
std::string key_of(const std::string& path) {
  std::string k = path;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace

RestoreRequest restore_request(const history::HistoryEntry& entry) {
  RestoreRequest r;
  // The earlier time is taken, so a start later than the record's time cannot narrow the window.
  // Started at 1000 and recorded at 1300, the window runs from 880 to 1900.
  const uint64_t first = entry.started ? std::min(*entry.started, entry.at) : entry.at;
  r.from = first >= 120 ? first - 120 : 0;
  r.until = entry.at + 600;
  r.root = entry.root;
  // The place i is kept with each item because skipped items leave gaps: the request's order is
  // not the record's.
  for (size_t i = 0; i < entry.items.size(); ++i) {
    const auto& it = entry.items[i];
    if (it.ok && !it.restored) r.items.push_back({it.path, it.display_only, i});
  }
  return r;
}

bool deleted_within(const os::TrashEntry& entry, uint64_t from, uint64_t until) {
  const int64_t local = entry.deleted_at;
  auto in = [&](int64_t t) {
    return t >= 0 && static_cast<uint64_t>(t) >= from && static_cast<uint64_t>(t) <= until;
  };
  if (in(local)) return true;
  // The same wall-clock text taken as UTC: the local date of the local reading, as UTC.
  auto d = os::local_date_of(static_cast<uint64_t>(std::max<int64_t>(local, 0)));
  if (!d) return false;
  // In a zone two hours ahead, the text 14:00 read as local time is 12:00 UTC, and this second
  // candidate is 14:00 UTC; either one inside the window is enough. The date is used down to the
  // minute, so local % 60 adds the seconds.
  const int64_t utc = days_from_civil(d->year, d->month, d->day) * 86400 + d->hour * 3600 +
                      d->minute * 60 + local % 60;
  return in(utc);
}

std::vector<os::TrashEntry> trash_entries_of(const std::vector<std::string>& paths, bool orphans) {
  // Paths on the same drive share one listing; a path without a drive root adds nothing.
  std::set<std::string> mounts;
  for (const auto& p : paths)
    if (auto m = os::drive_root_of(p); !m.empty()) mounts.insert(m);
  std::vector<os::TrashEntry> out;
  // The folder and the name together identify an entry, since two trash folders can hold the same
  // name.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& m : mounts)
    for (auto& e : os::trash_list(m, orphans))
      if (seen.insert({e.trash_dir, e.name}).second) out.push_back(std::move(e));
  return out;
}

RestoreOps system_restore_ops() {
  RestoreOps ops;
  ops.list = [](const std::vector<std::string>& paths) { return trash_entries_of(paths); };
  ops.restore = [](const os::TrashEntry& e, const std::string& root) {
    return os::trash_restore(e, root);
  };
  return ops;
}

namespace {

// Why an item could not be put back, in the user's words.
std::string restore_failure_text(const os::TrashError& e) {
  if (!e.at.empty() && (e.os.code == ELOOP || e.os.code == ENOTDIR || e.os.code == EXDEV))
    return translate("hist.why.way", {{"path", lossy_utf8(e.at)}});
  if (!e.at.empty()) return lossy_utf8(e.at) + ": " + e.os.text;
  return e.os.text;
}

// The folder a restore comes back through: the record's scan root when the item lies below it,
// else the drive that holds the item.
std::string trusted_root_of(const std::optional<std::string>& root, const std::string& path) {
  // The added slash keeps a root "/home/a" from claiming "/home/ab/x". "/" is tested apart because
  // adding a slash would give "//", which no ordinary path starts with.
  if (root && (*root == "/" || path.starts_with(*root + "/"))) return *root;
  return os::drive_root_of(path);
}

}  // namespace

RestoreOutcome restore_from_bin(const RestoreRequest& request, const RestoreOps& ops) {
  RestoreOutcome out;
  if (request.items.empty()) return out;
  std::vector<std::string> paths;
  for (const auto& it : request.items) paths.push_back(it.path);
  // Per wanted item, the latest copy of each original path that matches it.
  std::vector<std::map<std::string, os::TrashEntry>> found(request.items.size());
  // The values are lists because a record can name the same path twice; each such item then gets
  // the same entry.
  std::map<std::string, std::vector<size_t>> exact;  // key -> the items that name it exactly
  std::map<std::string, std::vector<size_t>> shown;  // display text -> the display-only items
  for (size_t i = 0; i < request.items.size(); ++i) {
    const auto& it = request.items[i];
    (it.display_only ? shown : exact)[key_of(it.path)].push_back(i);
  }
  auto keep_latest = [](std::map<std::string, os::TrashEntry>& m, const std::string& k,
                        const os::TrashEntry& e) {
    // Only a strictly later deletion time replaces the copy held, so of two equal times the first
    // one listed stays.
    auto at = m.find(k);
    if (at == m.end())
      m.emplace(k, e);
    else if (e.deleted_at > at->second.deleted_at)
      at->second = e;
  };
  for (auto& e : ops.list(paths)) {
    if (!deleted_within(e, request.from, request.until)) continue;
    const std::string k = key_of(e.original_path);
    if (auto x = exact.find(k); x != exact.end())
      for (size_t i : x->second) keep_latest(found[i], k, e);
    // Display text can have lost bytes, so the entry's path is put through the same lossy
    // conversion before comparing. The copy is still filed under its exact key, which keeps two
    // paths that merely read alike apart.
    if (!shown.empty())
      if (auto d = shown.find(lossy_utf8(k)); d != shown.end())
        for (size_t i : d->second) keep_latest(found[i], k, e);
  }
  for (size_t i = 0; i < request.items.size(); ++i) {
    const size_t index = request.items[i].index;
    if (found[i].empty()) {
      out.missing.push_back(index);
      continue;
    }
    // Two items of the trash that read alike, for a record that kept only that text: which
    // one it meant is not known, so neither is put back.
    if (found[i].size() > 1) {
      out.failed.push_back({index, translate("hist.why.unsure")});
      continue;
    }
    const os::TrashEntry& e = found[i].begin()->second;
    // The root is chosen from the entry's original path, since the item's own path may be display
    // text. Below, EEXIST and ENOENT count as "exists" and "missing" only with an empty `at`; with
    // a path in it they are reported as failures that name that path.
    auto r = ops.restore(e, trusted_root_of(request.root, e.original_path));
    if (r)
      out.restored.push_back(index);
    else if (r.error().os.code == EEXIST && r.error().at.empty())
      out.exists.push_back(index);
    else if (r.error().os.code == ENOENT && r.error().at.empty())
      out.missing.push_back(index);  // gone from the trash since it was listed
    else
      out.failed.push_back({index, restore_failure_text(r.error())});
  }
  return out;
}

std::expected<std::string, std::string> history_restore(uint64_t id, const std::string& path,
                                                        const RestoreOps& ops) {
  const auto entries = history::load_history(path);
  // Points into `entries`, which therefore has to stay alive and unchanged until the request is
  // built.
  const history::HistoryEntry* entry = nullptr;
  for (const auto& e : entries)
    if (e.id == id) {
      entry = &e;
      break;
    }
  if (!entry) return std::unexpected(translate("hist.notFound"));
  if (entry->kind != "recycle") return std::unexpected(translate("hist.onlyBin"));
  if (entry->undone) return std::unexpected(translate("hist.already"));
  const RestoreOutcome o = restore_from_bin(restore_request(*entry), ops);
  const auto n = [](size_t v) { return std::to_string(v); };
  log_line("history", "restore #" + std::to_string(id) + ": " + n(o.restored.size()) +
                          " restored, " + n(o.missing.size()) + " not in the Recycle Bin, " +
                          n(o.exists.size()) + " already back, " + n(o.failed.size()) + " failed");
  const std::string missing =
      o.missing.empty() ? "" : translate("hist.restoredMissing", {{"count", n(o.missing.size())}});
  const std::string exists =
      o.exists.empty() ? "" : translate("hist.restoredExists", {{"count", n(o.exists.size())}});
  const std::string failed =
      o.failed.empty() ? ""
                       : translate("hist.restoredFailed", {{"count", n(o.failed.size())},
                                                           {"reason", o.failed.front().reason}});
  const std::string message = translate("hist.restored", {{"count", n(o.restored.size())},
                                                          {"missing", missing},
                                                          {"exists", exists},
                                                          {"failed", failed}});
  // With nothing restored the record is left as it was, and the message alone tells the outcome.
  if (!o.restored.empty()) {
    const uint64_t now = unix_now();
    auto saved = history::update_history(path, [&](std::vector<history::HistoryEntry>& list) {
      for (auto& e : list) {
        // The record is looked up again by id because this list is not the one loaded above; for
        // the same reason each place is checked against the item count before use.
        if (e.id != id) continue;
        for (size_t i : o.restored)
          if (i < e.items.size()) e.items[i].restored = true;
        // Done only once nothing that went to the trash is left there: an item that did not
        // come back can be tried again.
        const bool all =
            std::all_of(e.items.begin(), e.items.end(),
                        [](const history::HistoryItem& it) { return !it.ok || it.restored; });
        if (all)
          history::mark_history_undone(list, id, now, message);
        else
          e.note = message;
        break;
      }
    });
    if (!saved) return std::unexpected(saved.error().text);
  }
  return message;
}

}  // namespace kv::remove
