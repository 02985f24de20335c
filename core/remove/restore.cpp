#include "core/remove/restore.h"

#include <cerrno>
#include <map>
#include <set>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/os/local_time.h"
#include "core/os/volumes.h"

namespace kv::remove {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string key_of(const std::string& path) {
  std::string k = path;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace

RestoreRequest restore_request(const HistoryEntry& entry) {
  RestoreRequest r;
  r.from = entry.at >= 120 ? entry.at - 120 : 0;
  r.until = entry.at + 600;
  for (const auto& it : entry.items)
    if (it.ok) r.paths.push_back(it.path);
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
  const int64_t utc = days_from_civil(d->year, d->month, d->day) * 86400 + d->hour * 3600 +
                      d->minute * 60 + local % 60;
  return in(utc);
}

RestoreOps system_restore_ops() {
  RestoreOps ops;
  ops.list = [](const std::vector<std::string>& paths) {
    std::set<std::string> mounts;
    for (const auto& p : paths)
      if (auto m = os::drive_root_of(p); !m.empty()) mounts.insert(m);
    std::vector<os::TrashEntry> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& m : mounts)
      for (auto& e : os::trash_list(m))
        if (seen.insert({e.trash_dir, e.name}).second) out.push_back(std::move(e));
    return out;
  };
  ops.restore = [](const os::TrashEntry& e) { return os::trash_restore(e); };
  return ops;
}

RestoreOutcome restore_from_bin(const RestoreRequest& request, const RestoreOps& ops) {
  std::vector<std::string> order;
  std::map<std::string, std::string> wanted;  // key -> the path as the request wrote it
  for (const auto& p : request.paths)
    if (wanted.emplace(key_of(p), p).second) order.push_back(key_of(p));
  RestoreOutcome out;
  if (order.empty()) return out;
  std::map<std::string, os::TrashEntry> kept;
  for (auto& e : ops.list(request.paths)) {
    const std::string k = key_of(e.original_path);
    if (!wanted.count(k) || !deleted_within(e, request.from, request.until)) continue;
    auto it = kept.find(k);
    if (it == kept.end())
      kept.emplace(k, std::move(e));
    else if (e.deleted_at > it->second.deleted_at)
      it->second = std::move(e);
  }
  for (const auto& k : order) {
    const std::string& shown = wanted[k];
    auto it = kept.find(k);
    if (it == kept.end()) {
      out.missing.push_back(shown);
      continue;
    }
    auto r = ops.restore(it->second);
    if (r)
      out.restored.push_back(shown);
    else if (r.error().code == EEXIST)
      out.exists.push_back(shown);
    else
      out.missing.push_back(shown);
  }
  return out;
}

std::expected<std::string, std::string> history_restore(uint64_t id, const std::string& path,
                                                        const RestoreOps& ops) {
  const auto entries = load_history(path);
  const HistoryEntry* entry = nullptr;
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
                          n(o.exists.size()) + " already back");
  const std::string missing =
      o.missing.empty() ? "" : translate("hist.restoredMissing", {{"count", n(o.missing.size())}});
  const std::string exists =
      o.exists.empty() ? "" : translate("hist.restoredExists", {{"count", n(o.exists.size())}});
  const std::string message = translate(
      "hist.restored", {{"count", n(o.restored.size())}, {"missing", missing}, {"exists", exists}});
  if (!o.restored.empty()) {
    const uint64_t now = now_unix_seconds();
    auto saved = update_history(path, [&](std::vector<HistoryEntry>& list) {
      mark_history_undone(list, id, now, message);
    });
    if (!saved) return std::unexpected(saved.error().text);
  }
  return message;
}

}  // namespace kv::remove
