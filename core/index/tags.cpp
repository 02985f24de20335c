/*
 * Keeps the user's marks: a list of paths, each with a kind and a time, held in memory behind one
 * mutex and written out as JSON after a change. Marks are stored by path and compared through
 * tag_key, so they do not depend on the ids of one tree. lock_tag_store reads the file on first
 * use; mark_paths and mark_page_path change the list under that lock, save it and move a shared
 * counter on. refresh_tag_map compares that counter and the tree's generation with what the tree
 * last saw, and rebuilds the tree's map from node id to kind when either differs.
 */
#include "core/index/tags.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <unordered_set>

#include "core/frame/clock.h"
#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/json.h"
#include "core/frame/json_reader.h"
#include "core/frame/log.h"
#include "core/frame/record_file.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Store {
  std::mutex mutex;
  bool loaded = false;
  std::vector<Tag> list;
};

Store& store() {
  static Store* s = new Store();  // lives until exit, detached workers may still use it
  return *s;
}

// The text stored for a new mark: native separators dropped from the end (a trailing '/'
// stays in the Windows form, as the user gave it), never the only one.
size_t stored_path_length(std::string_view path, char sep) {
  // With '/' as separator, "/a/b//" gives 4 ("/a/b") and "/" stays 1. With '\' the root "C:\"
  // becomes "C:", which is why resolve_with needs its rule for roots.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == sep) --end;
  return end;
}
std::string stored_path(std::string_view path, char sep) {
  return std::string(path.substr(0, stored_path_length(path, sep)));
}

// A JSON string of valid UTF-8, escaped by the JSON rules.
void append_json_string(std::string& out, std::string_view utf8) {
  out.push_back('"');
  for (char ch : utf8) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative, fall below 0x20 in the
    // test further down and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// What changing one entry to `kind` does; true when the list changed. Removal is left to the
// caller, which knows how to take the entry out.
enum class Change : uint8_t { None, Changed, Remove };
Change change_entry(Tag& t, TagKind kind, uint64_t added) {
  if (kind == kTagNone) return Change::Remove;
  // Setting the kind an entry already has keeps its old time and counts as no change, so callers
  // can skip the save.
  if (t.kind == kind) return Change::None;
  t.kind = kind;
  t.added = added;
  return Change::Changed;
}

// One malformed entry refuses the whole text instead of being dropped. load_tags can then log the
// file as damaged, and save_tags sees the old contents as unusable.
std::expected<std::vector<Tag>, std::string> parse_tags(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto shape = [] { return std::unexpected(std::string("not a list of marks")); };
  if (!parsed->is_object()) return shape();
  auto lit = parsed->find("list");
  if (lit == parsed->end() || !lit->is_array()) return shape();
  std::vector<Tag> out;
  out.reserve(lit->size());
  for (const json& e : *lit) {
    if (!e.is_object()) return shape();
    auto p = e.find("path"), k = e.find("kind"), a = e.find("added"), raw = e.find("pathBytes");
    if (p == e.end() || k == e.end() || a == e.end()) return shape();
    if (!p->is_string() || !k->is_number_unsigned() || !a->is_number_unsigned()) return shape();
    const uint64_t kind = k->get<uint64_t>();
    // The number is checked at full width before the cast to TagKind; in a one-byte kind 256 would
    // otherwise turn into 0. Values up to 255 pass, whether or not they have a name.
    if (kind > 255) return shape();
    std::string path = p->get<std::string>();
    // When present, pathBytes replaces the readable path, which is only a lossy rendering of a
    // name that is not valid UTF-8.
    if (raw != e.end()) {
      auto bytes = raw->is_string() ? bytes_of_hex(raw->get<std::string>()) : std::nullopt;
      if (!bytes) return shape();
      path = std::move(*bytes);
    }
    out.push_back(Tag{std::move(path), static_cast<TagKind>(kind), a->get<uint64_t>()});
  }
  return out;
}

// The node a mark names, with the rule for roots whose name ends in a separator (C:\): a mark
// on such a root is stored without it.
std::optional<NodeId> resolve_with(PathLookup& lookup, const Tree& tree, std::string_view path,
                                   const PathStyle& st) {
  if (auto id = lookup.find(path)) return id;
  // For a root named "C:\" a mark stored as "C:" may miss the lookup, but both give the same key
  // and so node 0. The emptiness tests come first because name_bytes(0) needs a node, and an empty
  // path must not match a root with an empty name.
  if (!tree.empty() && !path.empty() && tag_key(path, st) == tag_key(tree.name_bytes(0), st))
    return NodeId{0};
  return std::nullopt;
}

}  // namespace

// The form in which two paths are compared. Slashes are converted before the end is trimmed, so
// that in the Windows form "C:/Users/" becomes "C:\Users\", then "C:\Users", and then lower case;
// trimming first would leave the last separator on.
std::string tag_key(std::string_view path, const PathStyle& st) {
  std::string s(path);
  if (st.slash_is_sep) std::replace(s.begin(), s.end(), '/', st.sep);
  s = stored_path(s, st.sep);
  return st.fold_case ? lower_text(s) : s;
}

// Indexes the list by key once, then applies the paths in order, each seeing the effect of those
// before it. The result counts changes, not paths: adding "a" and "a/" to an empty list, with '/'
// as separator, gives 1, since the second finds the entry just made with the same kind.
uint64_t set_tag_entries(std::vector<Tag>& list, const std::vector<std::string>& paths,
                         TagKind kind, uint64_t added, const PathStyle& st) {
  // Keys are views of the stored texts where the key is the text itself (no reallocation of
  // the list below moves them); a folding style owns its keys.
  list.reserve(list.size() + paths.size());
  const bool own = st.slash_is_sep || st.fold_case;
  // A deque, because adding at its end leaves the strings already in it where they are. In a
  // vector, growth would move short strings along with their characters and leave the views in the
  // maps dangling.
  std::deque<std::string> owned;
  auto key_of = [&](std::string_view path) -> std::string_view {
    if (!own) return std::string_view(path).substr(0, stored_path_length(path, st.sep));
    return owned.emplace_back(tag_key(path, st));
  };
  // Only the first entry of a key is ever found; a file may hold more than one.
  std::unordered_map<std::string_view, size_t> first;
  // Keys held by more than one entry. Only for these does a removal have to look for a later
  // entry, so the usual removal needs no scan of the list.
  std::unordered_set<std::string_view> repeated;
  first.reserve(list.size() + paths.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string_view k = key_of(list[i].path);
    if (!first.emplace(k, i).second) repeated.insert(k);
  }
  std::vector<char> gone(list.size(), 0);
  bool any_gone = false;
  uint64_t count = 0;
  for (const std::string& path : paths) {
    const std::string_view k = key_of(path);
    auto it = first.find(k);
    if (it == first.end()) {
      if (kind == kTagNone) continue;
      list.push_back(Tag{stored_path(path, st.sep), kind, added});
      // The key is taken from the text now in the list, so a later path in the same call finds
      // this entry. The new index also needs its own flag in `gone`.
      first.emplace(key_of(list.back().path), list.size() - 1);
      gone.push_back(0);
      ++count;
      continue;
    }
    const size_t at = it->second;
    const Change c = change_entry(list[at], kind, added);
    if (c == Change::None) continue;
    ++count;
    if (c == Change::Changed) continue;
    // Flagged rather than erased here: erasing would shift the indexes held in `first` and move
    // the texts its keys may point into.
    gone[at] = 1;
    any_gone = true;
    first.erase(it);
    // The next live entry with this key takes over as the first one. With entries a, b, a,
    // removing "a" once flags index 0 and makes index 2 the one found; a second "a" in the same
    // call then flags index 2, and the count is 2.
    if (repeated.count(k))
      for (size_t j = at + 1; j < list.size(); ++j)
        if (!gone[j] && key_of(list[j].path) == k) {
          first.emplace(key_of(list[j].path), j);
          break;
        }
  }
  if (any_gone) {
    size_t w = 0;
    for (size_t i = 0; i < list.size(); ++i)
      if (!gone[i]) list[w++] = std::move(list[i]);
    list.resize(w);
  }
  return count;
}

bool set_tag_entry(std::vector<Tag>& list, std::string_view path, TagKind kind, uint64_t added,
                   const PathStyle& st) {
  return set_tag_entries(list, {std::string(path)}, kind, added, st) != 0;
}

std::string tags_path() { return (std::filesystem::path(data_dir()) / "tags.json").string(); }

std::vector<Tag> load_tags(const std::string& path) {
  const RecordBytes file = load_record(path);
  if (file.state == RecordState::missing) return {};  // no marks yet: nothing to report
  if (file.state == RecordState::unreadable) {
    log_line("tags", "the marks file " + lossy_utf8(path) + " cannot be read (" + file.error.text +
                         "); no marks");
    return {};
  }
  auto tags = parse_tags(file.bytes);
  if (!tags) {
    log_line("tags",
             "the marks file " + lossy_utf8(path) + " is damaged (" + tags.error() + "); no marks");
    return {};
  }
  return std::move(*tags);
}

std::string tags_file_text(const std::vector<Tag>& list) {
  std::string s = "{\n  \"list\": ";
  // An estimate that saves reallocations, not a limit. An entry has 63 fixed characters, and with
  // up to 3 digits of kind and a ten-digit time it reaches 76, within the 80 allowed; escapes or
  // pathBytes can exceed it and the string then grows.
  size_t bytes = 0;
  for (const Tag& t : list) bytes += t.path.size() + 80;
  s.reserve(bytes + 32);
  if (list.empty()) {
    s += "[]";
  } else {
    s += "[";
    for (size_t i = 0; i < list.size(); ++i) {
      const Tag& t = list[i];
      if (i) s += ",";
      s += "\n    {\n      \"path\": ";
      // A path that is not valid UTF-8 is written twice: a readable form, and its exact bytes in
      // hex for parse_tags to restore. "a" followed by the byte 0x80 is kept as 6180.
      if (is_valid_utf8(t.path)) {
        append_json_string(s, t.path);
      } else {
        append_json_string(s, lossy_utf8(t.path));
        s += ",\n      \"pathBytes\": \"" + hex_of_bytes(t.path) + "\"";
      }
      s += ",\n      \"kind\": " + std::to_string(t.kind);
      s += ",\n      \"added\": " + std::to_string(t.added);
      s += "\n    }";
    }
    s += "\n  ]";
  }
  s += "\n}";
  return s;
}

std::expected<void, std::string> save_tags(const std::vector<Tag>& list, const std::string& path) {
  auto failed = [](const os::OsError& e) {
    return std::unexpected(translate("err.saveTags", {{"e", e.text}}));
  };
  // A marks file that read as no marks is the user's: it is kept beside the new one.
  auto usable = [](std::string_view old) { return parse_tags(old).has_value(); };
  if (auto w = save_record(path, tags_file_text(list), usable); !w) return failed(w.error());
  return {};
}

std::optional<NodeId> resolve_tag_path(const Tree& tree, std::string_view path,
                                       const PathStyle& st) {
  PathLookup lookup(tree, NameMatch::Exact, st);
  return resolve_with(lookup, tree, path, st);
}

// Marks whose path is not in this tree are left out of the map but stay in the list, so they can
// resolve again in a later tree. The ids hold only for the tree given.
TagMap ids_for_paths(const std::vector<Tag>& list, const Tree& tree, const PathStyle& st) {
  TagMap map;
  map.reserve(list.size());
  PathLookup lookup(tree, NameMatch::Exact, st);
  for (const Tag& t : list)
    if (auto id = resolve_with(lookup, tree, t.path, st)) map[*id] = t.kind;
  return map;
}

std::vector<std::string> mark_paths_of_ids(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (NodeId id : ids) out.push_back(node_path_bytes(tree, id));
  return out;
}

// A path found in the tree is returned with the node's own bytes, which may differ from the text
// typed. Without a tree, or when nothing is found, the text itself is used, so a path outside the
// index can still be marked.
std::string mark_path_of_text(const Tree* tree, std::string_view text) {
  if (tree)
    if (auto id = find_by_path(*tree, text)) return node_path_bytes(*tree, *id);
  return std::string(text);
}

std::expected<uint64_t, std::string> mark_paths(const std::vector<std::string>& paths,
                                                TagKind kind) {
  uint64_t count = 0;
  // Starts as success, so a call that changes nothing writes no file and returns 0.
  std::expected<void, std::string> saved;
  {
    TagStoreAccess st = lock_tag_store();
    count = set_tag_entries(st.list, paths, kind, unix_now());
    // Saved while the lock is still held; otherwise two callers could write in the opposite order
    // to their changes and leave the older list on disk.
    if (count > 0) saved = save_tags(st.list, tags_path());
  }
  // Moved on even when the save failed, because the list in memory has already changed and the
  // trees' maps have to follow it.
  tag_change_counter().fetch_add(1);
  if (!saved) return std::unexpected(saved.error());
  return count;
}

// Changes the one mark a page refers to, given both the shown text and the exact path. The whole
// list is searched for the exact key first, so a mark that merely looks the same once rendered
// lossily cannot win over the true one. A new mark stores the exact path.
std::expected<void, std::string> mark_page_path(std::string_view text, std::string_view exact,
                                                TagKind kind, uint64_t added) {
  TagStoreAccess st = lock_tag_store();
  std::vector<Tag>& list = st.list;
  const std::string exact_key = tag_key(exact), shown_key = tag_key(text);
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const Tag& t) { return tag_key(t.path) == exact_key; });
  if (at == list.end())
    at = std::find_if(list.begin(), list.end(),
                      [&](const Tag& t) { return tag_key(lossy_utf8(t.path)) == shown_key; });
  if (at == list.end()) {
    if (kind == kTagNone) return {};
    list.push_back(Tag{stored_path(exact, kNativeStyle.sep), kind, added});
  } else {
    const Change c = change_entry(*at, kind, added);
    if (c == Change::None) return {};
    if (c == Change::Remove) list.erase(at);
  }
  auto saved = save_tags(list, tags_path());
  tag_change_counter().fetch_add(1);
  return saved;
}

// The temporary keeps the lock until the end of the full expression, so the list is copied before
// another thread can change it.
std::vector<Tag> tag_store_snapshot() { return lock_tag_store().list; }

std::vector<TagRow> tag_rows(const std::vector<Tag>& marks, const Tree* tree) {
  std::vector<TagRow> rows;
  rows.reserve(marks.size());
  std::optional<PathLookup> lookup;
  if (tree) lookup.emplace(*tree, NameMatch::Exact);
  for (const Tag& t : marks) {
    // A mark with no node in the tree still gets a row, with no id and size 0.
    TagRow r{lossy_utf8(t.path), t.kind, t.added, std::nullopt, 0, false};
    if (tree)
      if (auto id = resolve_with(*lookup, *tree, t.path, kNativeStyle)) {
        r.id = id;
        r.size = tree->node(*id).size;
        r.is_dir = tree->node(*id).is_dir();
      }
    rows.push_back(std::move(r));
  }
  // Lower kinds come first, and newer marks first within a kind: (kind 1, time 50), (2, 99), (1,
  // 90) become (1, 90), (1, 50), (2, 99). Full ties keep their order in the list.
  std::stable_sort(rows.begin(), rows.end(), [](const TagRow& x, const TagRow& y) {
    return x.kind != y.kind ? x.kind < y.kind : x.added > y.added;
  });
  return rows;
}

// The result owns the lock, so the list may be used only while it lives. The mutex is not
// recursive: a thread holding the result must not call this, or a function that calls it, again.
TagStoreAccess lock_tag_store() {
  Store& s = store();
  std::unique_lock lk(s.mutex);
  if (!s.loaded) {
    s.list = load_tags(tags_path());
    // Set even when the file was missing or damaged, so it is read and reported once and not on
    // each access.
    s.loaded = true;
  }
  return TagStoreAccess{std::move(lk), s.list};
}

std::atomic<uint64_t>& tag_change_counter() {
  // Starts at 1, so a tree whose tag_refresh_counter is 0 counts as out of date.
  static std::atomic<uint64_t> counter{1};
  return counter;
}

void reset_tag_store_for_tests() {
  Store& s = store();
  std::lock_guard lk(s.mutex);
  // The next lock_tag_store reads the file again, and the moved counter makes each tree rebuild
  // its map on its next refresh.
  s.loaded = false;
  s.list.clear();
  tag_change_counter().fetch_add(1);
}

void refresh_tag_map(Tree& tree) {
  if (!tree.finalized) return;
  // Read before the list is. A change that lands in between is then in the map under the older
  // counter, which costs one extra rebuild; reading it afterwards could record a change the map
  // lacks and leave it stale.
  const uint64_t c = tag_change_counter().load();
  const uint64_t g = tree.generation;
  if (g == tree.tag_refresh_generation && c == tree.tag_refresh_counter) return;
  {
    TagStoreAccess st = lock_tag_store();
    tree.tag_map = ids_for_paths(st.list, tree);
  }
  tree.tag_refresh_generation = g;
  // tree_mark includes this counter, so a sliced walk or scan that compares marks between slices
  // notices that the marks changed.
  tree.tag_refresh_counter = c;
}

// Climbs from the node to the root and stops at the first keep mark. Marks of other kinds on the
// way do not end the climb: if folder 3 is marked keep, its child 7 is kept even when 7 has
// another mark. An id outside the tree gives false.
bool is_kept(const Tree& tree, const TagMap& map, NodeId id) {
  if (map.empty()) return false;
  for (NodeId cur = id; cur != kNoNode && cur < tree.node_count(); cur = tree.node(cur).parent) {
    auto it = map.find(cur);
    if (it != map.end() && it->second == kTagKeep) return true;
  }
  return false;
}

}  // namespace kv
