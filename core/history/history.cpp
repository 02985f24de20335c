/*
 * Keeps the action history as a list, newest first, in one JSON file that is read and rewritten
 * whole. Changes go through update_history, which loads, edits and saves under a single
 * process-wide lock; appending, beginning and finishing an entry are edits passed to it. A long
 * action is recorded first as running, and finish_history_entry later replaces or removes that
 * record by its id. Paths may hold bytes that are not UTF-8, so the file stores them as hex beside
 * a display text, while the JSON from history_json carries the display text only.
 */
#include "core/history/history.h"

#include <chrono>
#include <mutex>

#include "core/frame/clock.h"
#include "core/frame/data_dir.h"
#include "core/frame/json_reader.h"
#include "core/frame/log.h"
#include "core/frame/record_file.h"
#include "core/frame/wtf8.h"
#include "core/os/remove.h"

namespace kv::history {
namespace {

// Taken by load_history, save_history and update_history; the helpers ending in _unlocked expect
// it to be held already. It is not recursive, so code running under it must not call those three.
std::mutex& history_mutex() {
  static std::mutex m;
  return m;
}

// Null means the key is absent. A key holding JSON null still gives a pointer, which callers test
// separately where null is allowed.
const json* field(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Negative and fractional numbers are refused, and `out` is left untouched on failure.
bool read_u64(const json* v, uint64_t& out) {
  if (!v || !v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}

// Files that hold every name's exact bytes say so; in older ones a name that was not UTF-8 was
// kept as its display text alone.
constexpr uint64_t kExactNamesVersion = 2;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A path key with its optional bytes beside it ("<key>Bytes"); false when either is malformed.
bool read_path(const json& o, const char* key, const char* bytes_key, bool exact_file,
               std::string& out, bool& display_only) {
  // The display text is required even when the bytes are present; the bytes then take its place.
  const json* p = field(o, key);
  if (!p || !p->is_string()) return false;
  out = p->get<std::string>();
  display_only = false;
  if (const json* b = field(o, bytes_key)) {
    auto bytes = b->is_string() ? bytes_of_hex(b->get<std::string>()) : std::nullopt;
    if (!bytes) return false;
    out = std::move(*bytes);
  } else if (!exact_file) {
    // In an older file U+FFFD may stand for a lost byte, so the path is flagged. A name that truly
    // contains that character is flagged as well, since the two cannot be told apart.
    display_only = out.find(kReplacement) != std::string::npos;
  }
  return true;
}

// Writes a path as its display text, with its bytes beside it when they are not UTF-8.
void write_path(json& o, const char* key, const char* bytes_key, const std::string& path) {
  if (is_valid_utf8(path)) {
    o[key] = path;
  } else {
    o[key] = lossy_utf8(path);
    o[bytes_key] = hex_of_bytes(path);
  }
}

// All or nothing: one malformed entry or item rejects the whole text, and load_unlocked then
// returns an empty list.
std::optional<std::vector<HistoryEntry>> parse_entries(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& root = *parsed;
  const json* list = field(root, "entries");
  if (!list || !list->is_array()) return std::nullopt;
  // A file without a version counts as 1, so its paths are read as possibly inexact.
  uint64_t version = 1;
  if (const json* v = field(root, "version"); v && !read_u64(v, version)) return std::nullopt;
  const bool exact = version >= kExactNamesVersion;
  std::vector<HistoryEntry> out;
  for (const auto& e : *list) {
    if (!e.is_object()) return std::nullopt;
    HistoryEntry h;
    const json* kind = field(e, "kind");
    const json* items = field(e, "items");
    if (!read_u64(field(e, "id"), h.id) || !read_u64(field(e, "at"), h.at) ||
        !read_u64(field(e, "bytes"), h.bytes) || !kind || !kind->is_string() || !items ||
        !items->is_array())
      return std::nullopt;
    h.kind = kind->get<std::string>();
    for (const auto& it : *items) {
      if (!it.is_object()) return std::nullopt;
      const json* ok = field(it, "ok");
      HistoryItem item;
      if (!read_path(it, "path", "pathBytes", exact, item.path, item.display_only) || !ok ||
          !ok->is_boolean() || !read_u64(field(it, "size"), item.size))
        return std::nullopt;
      item.ok = ok->get<bool>();
      // Absent means false, because the file form writes this key only when it is true.
      if (const json* r = field(it, "restored")) {
        if (!r->is_boolean()) return std::nullopt;
        item.restored = r->get<bool>();
      }
      h.items.push_back(std::move(item));
    }
    if (const json* t = field(e, "target"); t && !t->is_null()) {
      std::string target;
      if (!read_path(e, "target", "targetBytes", exact, target, h.target_display_only))
        return std::nullopt;
      h.target = std::move(target);
    }
    if (const json* n = field(e, "note"); n && !n->is_null()) {
      if (!n->is_string()) return std::nullopt;
      h.note = n->get<std::string>();
    }
    if (const json* u = field(e, "undone"); u && !u->is_null()) {
      uint64_t v = 0;
      if (!read_u64(u, v)) return std::nullopt;
      h.undone = v;
    }
    // Unlike target, note and undone, the keys from here on may be absent but not null; the writer
    // leaves them out when unset.
    if (field(e, "root")) {
      std::string root_path;
      bool display_only = false;
      if (!read_path(e, "root", "rootBytes", exact, root_path, display_only)) return std::nullopt;
      // A root known only by its display text cannot be reached; the restore goes without it.
      if (!display_only) h.root = std::move(root_path);
    }
    if (const json* st = field(e, "started")) {
      uint64_t v = 0;
      if (!read_u64(st, v)) return std::nullopt;
      h.started = v;
    }
    if (const json* r = field(e, "running")) {
      if (!r->is_string()) return std::nullopt;
      h.running = r->get<std::string>();
    }
    if (const json* i = field(e, "interrupted")) {
      if (!i->is_boolean()) return std::nullopt;
      h.interrupted = i->get<bool>();
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Two shapes from one list. The file form keeps exact bytes, root, started and the running token,
// and omits flags that are false. The other form has display text, always includes the flags,
// reduces running to true or false, and leaves out root and started.
json entries_json(const std::vector<HistoryEntry>& entries, bool for_file) {
  json list = json::array();
  auto path_of = [&](json& o, const char* key, const char* bytes_key, const std::string& p) {
    if (for_file)
      write_path(o, key, bytes_key, p);
    else
      o[key] = lossy_utf8(p);
  };
  for (const auto& e : entries) {
    json items = json::array();
    for (const auto& i : e.items) {
      json it = json::object();
      path_of(it, "path", "pathBytes", i.path);
      it["size"] = i.size;
      it["ok"] = i.ok;
      if (i.restored || !for_file) it["restored"] = i.restored;
      items.push_back(std::move(it));
    }
    json o = json::object();
    o["id"] = e.id;
    o["at"] = e.at;
    o["kind"] = e.kind;
    o["items"] = std::move(items);
    o["bytes"] = e.bytes;
    if (e.target)
      path_of(o, "target", "targetBytes", *e.target);
    else
      o["target"] = nullptr;
    o["note"] = e.note;
    o["undone"] = or_null(e.undone);
    if (for_file) {
      if (e.root) write_path(o, "root", "rootBytes", *e.root);
      if (e.started) o["started"] = *e.started;
      if (e.running) o["running"] = *e.running;
      if (e.interrupted) o["interrupted"] = true;
    } else {
      o["running"] = e.running.has_value();
      o["interrupted"] = e.interrupted;
    }
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

bool history_path_is(const std::string& stored, bool display_only, std::string_view exact) {
  if (stored == exact) return true;
  // A display-only path is compared in display form: stored "a" plus U+FFFD matches the exact
  // bytes 61 FF, but also 61 FE. A match here is thus weaker than the byte comparison above.
  return display_only && lossy_utf8(exact) == stored;
}

namespace {

// An unreadable or damaged file reads as none, and the next record replaces it: the actions
// it would record go on either way.
std::vector<HistoryEntry> load_unlocked(const std::string& path) {
  const RecordBytes file = load_record(path);
  if (file.state != RecordState::read) return {};
  return parse_entries(file.bytes).value_or(std::vector<HistoryEntry>{});
}

std::expected<void, os::OsError> save_unlocked(const std::vector<HistoryEntry>& entries,
                                               const std::string& path) {
  return save_record(path, history_text(entries));
}

}  // namespace

std::string history_path() { return data_dir() + "/history.json"; }

std::vector<HistoryEntry> load_history(const std::string& path) {
  std::lock_guard lock(history_mutex());
  return load_unlocked(path);
}

json history_json(const std::vector<HistoryEntry>& entries) { return entries_json(entries, false); }

std::string history_text(const std::vector<HistoryEntry>& entries) {
  json root = json::object();
  root["entries"] = entries_json(entries, true);
  root["version"] = kExactNamesVersion;
  // With the replace handler, invalid UTF-8 in a string such as the note becomes U+FFFD; the
  // default handler would throw.
  return root.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::expected<void, os::OsError> save_history(const std::vector<HistoryEntry>& entries,
                                              const std::string& path) {
  std::lock_guard lock(history_mutex());
  return save_unlocked(entries, path);
}

HistoryEntry new_history_entry(std::string kind, std::vector<HistoryItem> items, uint64_t bytes,
                               std::optional<std::string> target, std::string note, uint64_t now) {
  HistoryEntry e;
  e.at = now;
  // Only a proposal, spaced by 1000 for each step of `now`; push_history_entry raises it when it
  // is already taken.
  e.id = now * 1000;
  e.kind = std::move(kind);
  e.items = std::move(items);
  e.bytes = bytes;
  e.target = std::move(target);
  e.note = std::move(note);
  return e;
}

uint64_t push_history_entry(std::vector<HistoryEntry>& entries, HistoryEntry entry) {
  // The front entry is the newest and has the highest id, so one above it is unused. Two entries
  // made at now = 5 both propose 5000; the second gets 5001.
  uint64_t next = entries.empty() ? 1 : entries.front().id + 1;
  entry.id = std::max(entry.id, next);
  uint64_t id = entry.id;
  entries.insert(entries.begin(), std::move(entry));
  // Entries go in at the front, so the cut drops the oldest.
  if (entries.size() > kHistoryLimit) entries.resize(kHistoryLimit);
  return id;
}

bool mark_history_undone(std::vector<HistoryEntry>& entries, uint64_t id, uint64_t when,
                         const std::string& note) {
  for (auto& e : entries) {
    if (e.id != id) continue;
    e.undone = when;
    // An empty note leaves the entry's earlier one in place.
    if (!note.empty()) e.note = note;
    return true;
  }
  return false;
}

std::expected<void, os::OsError> update_history(
    const std::string& path, const std::function<void(std::vector<HistoryEntry>&)>& change) {
  // Held from load to save, so no other thread can write between them and have its entry lost.
  // `change` runs under the lock as well and must not call back into the locking functions.
  std::lock_guard lock(history_mutex());
  auto entries = load_unlocked(path);
  change(entries);
  return save_unlocked(entries, path);
}

uint64_t append_history(HistoryEntry entry, const std::string& path) {
  uint64_t id = 0;
  auto saved = update_history(path, [&](std::vector<HistoryEntry>& entries) {
    id = push_history_entry(entries, std::move(entry));
  });
  if (!saved) log_line("history", "save failed: " + saved.error().text);
  // The id comes back even when the save failed, so it does not prove the entry is on disk;
  // begin_history_entry returns 0 in that case.
  return id;
}

uint64_t begin_history_entry(HistoryEntry entry, const std::string& path) {
  // The token marks the entry as in progress in the file until finish_history_entry clears it.
  entry.running = os::run_owner_token();
  uint64_t id = 0;
  auto saved = update_history(path, [&](std::vector<HistoryEntry>& entries) {
    id = push_history_entry(entries, std::move(entry));
  });
  if (!saved) {
    log_line("history", "save failed: " + saved.error().text);
    return 0;
  }
  return id;
}

void finish_history_entry(uint64_t id, std::optional<HistoryEntry> finished,
                          const std::string& path) {
  auto saved = update_history(path, [&](std::vector<HistoryEntry>& entries) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->id != id) continue;
      if (!finished) {
        entries.erase(it);
        // The erase invalidates the iterator, so the loop has to end here.
        return;
      }
      // The id stays the one the record got when it began; the time is the end's.
      finished->id = it->id;
      // The caller's entry may still carry the token; saved with it, the action would keep showing
      // as running.
      finished->running.reset();
      *it = std::move(*finished);
      return;
    }
    // The record was lost meanwhile (an unreadable file replaced): the finished one stands.
    if (finished) {
      finished->running.reset();
      // It goes in as a new front entry under its own id, raised if needed, which may differ from
      // the `id` passed in.
      push_history_entry(entries, std::move(*finished));
    }
  });
  if (!saved) log_line("history", "save failed: " + saved.error().text);
}

}  // namespace kv::history
