/*
 * Stores past removals as one JSON file, with new entries put at the front. Reading accepts the
 * file whole or not at all: one malformed entry, or a key given twice in an object, yields an
 * empty list. Changes to a stored history go through update_history, which loads, edits and saves
 * under one mutex, so that threads do not overwrite each other's entries.
 */
#include "core/remove/history.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include "core/frame/atomic_file.h"
#include "core/frame/data_dir.h"
#include "core/frame/log.h"
#include "core/os/paths.h"

namespace kv::remove {
namespace {

// One mutex serves every path, so work on two different history files also waits for each other.
std::mutex& history_mutex() {
  static std::mutex m;
  return m;
}

const json* field(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Only integers parsed without a minus sign or a fraction pass, so -1 and 1.0 are refused; out
// then keeps its value.
bool read_u64(const json* v, uint64_t& out) {
  if (!v || !v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}

// An entry must have id, at, bytes, kind and items; target, note and undone may be missing or
// null, and unknown keys are ignored.
std::optional<std::vector<HistoryEntry>> parse_entries(const std::string& text) {
  // Each open object keeps the keys seen so far, so that a key given twice can be refused.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  // The parsed object can hold a key only once, so repeats must be caught while parsing. In
  // {"a":{"b":1},"b":2} the inner set is popped at its closing brace, so the second b is compared
  // with the outer keys alone and passes.
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) seen.emplace_back();
    if (ev == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (ev == json::parse_event_t::key && !seen.empty() &&
        !seen.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
  json root = json::parse(text, cb, false);
  if (root.is_discarded() || duplicate || !root.is_object()) return std::nullopt;
  const json* list = field(root, "entries");
  if (!list || !list->is_array()) return std::nullopt;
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
      const json* p = field(it, "path");
      const json* ok = field(it, "ok");
      HistoryItem item;
      if (!p || !p->is_string() || !ok || !ok->is_boolean() ||
          !read_u64(field(it, "size"), item.size))
        return std::nullopt;
      item.path = p->get<std::string>();
      item.ok = ok->get<bool>();
      h.items.push_back(std::move(item));
    }
    if (const json* t = field(e, "target"); t && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      h.target = t->get<std::string>();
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
    out.push_back(std::move(h));
  }
  return out;
}

// The caller must hold history_mutex. A file that does not exist reads as an empty history, as
// before the first save.
std::vector<HistoryEntry> load_unlocked(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return {};
  return parse_entries(text).value_or(std::vector<HistoryEntry>{});
}

std::expected<void, os::OsError> save_unlocked(const std::vector<HistoryEntry>& entries,
                                               const std::string& path) {
  auto slash = path.find_last_of('/');
  // A bare file name has no slash and /history.json has its only one at 0; neither has a directory
  // to create.
  if (slash != std::string::npos && slash > 0)
    if (auto made = os::create_directories(path.substr(0, slash)); !made)
      return std::unexpected(made.error());
  return atomic_write(path, history_text(entries));
}

}  // namespace

std::string history_path() { return data_dir() + "/history.json"; }

std::vector<HistoryEntry> load_history(const std::string& path) {
  std::lock_guard lock(history_mutex());
  return load_unlocked(path);
}

// Writes the keys and types that parse_entries demands, so a change here must be made there too or
// the saved file will be rejected on load.
json history_json(const std::vector<HistoryEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries) {
    json items = json::array();
    for (const auto& i : e.items) {
      json it = json::object();
      it["path"] = i.path;
      it["size"] = i.size;
      it["ok"] = i.ok;
      items.push_back(std::move(it));
    }
    json o = json::object();
    o["id"] = e.id;
    o["at"] = e.at;
    o["kind"] = e.kind;
    o["items"] = std::move(items);
    o["bytes"] = e.bytes;
    o["target"] = or_null(e.target);
    o["note"] = e.note;
    o["undone"] = or_null(e.undone);
    list.push_back(std::move(o));
  }
  return list;
}

// The default handler of dump throws on invalid UTF-8, so one odd file name would make the whole
// save fail. The price is that such a path does not load back byte for byte.
std::string history_text(const std::vector<HistoryEntry>& entries) {
  json root = json::object();
  root["entries"] = history_json(entries);
  // Paths that are not UTF-8 are written in their display form.
  return root.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::expected<void, os::OsError> save_history(const std::vector<HistoryEntry>& entries,
                                              const std::string& path) {
  std::lock_guard lock(history_mutex());
  return save_unlocked(entries, path);
}

// A clock set before 1970 gives a negative count, which the cast would turn into a huge number; it
// becomes 0 instead.
uint64_t now_unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

HistoryEntry new_history_entry(std::string kind, std::vector<HistoryItem> items, uint64_t bytes,
                               std::optional<std::string> target, std::string note, uint64_t now) {
  HistoryEntry e;
  e.at = now;
  // A proposal only: 1700000000 gives 1700000000000, and push_history_entry raises it when it is
  // not above the newest id.
  e.id = now * 1000;
  e.kind = std::move(kind);
  e.items = std::move(items);
  e.bytes = bytes;
  e.target = std::move(target);
  e.note = std::move(note);
  return e;
}

// Keeps ids falling from front to back, and so unique, even for two entries in one second or after
// the clock steps back. With 5000 at the front, an entry proposing 5000 gets 5001.
uint64_t push_history_entry(std::vector<HistoryEntry>& entries, HistoryEntry entry) {
  uint64_t next = entries.empty() ? 1 : entries.front().id + 1;
  entry.id = std::max(entry.id, next);
  uint64_t id = entry.id;
  entries.insert(entries.begin(), std::move(entry));
  // New entries go in at the front, so the resize cuts the oldest ones off the back.
  if (entries.size() > kHistoryLimit) entries.resize(kHistoryLimit);
  return id;
}

// False means that no entry has the id, for instance because it was cut off at the limit. An empty
// note leaves the entry's own note in place.
bool mark_history_undone(std::vector<HistoryEntry>& entries, uint64_t id, uint64_t when,
                         const std::string& note) {
  for (auto& e : entries) {
    if (e.id != id) continue;
    e.undone = when;
    if (!note.empty()) e.note = note;
    return true;
  }
  return false;
}

// The change runs with history_mutex held, so it must not call load_history, save_history or
// update_history, which would lock the same mutex again.
std::expected<void, os::OsError> update_history(
    const std::string& path, const std::function<void(std::vector<HistoryEntry>&)>& change) {
  std::lock_guard lock(history_mutex());
  auto entries = load_unlocked(path);
  change(entries);
  return save_unlocked(entries, path);
}

// The id is settled inside the update, against the list just loaded. It is returned even when the
// save fails, so an id alone does not prove that the entry was stored.
uint64_t append_history(HistoryEntry entry, const std::string& path) {
  uint64_t id = 0;
  auto saved = update_history(path, [&](std::vector<HistoryEntry>& entries) {
    id = push_history_entry(entries, std::move(entry));
  });
  if (!saved) log_line("history", "save failed: " + saved.error().text);
  return id;
}

}  // namespace kv::remove
