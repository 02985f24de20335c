#include "core/index/tags.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/frame/atomic_file.h"
#include "core/frame/data_dir.h"
#include "core/frame/json.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/scan/strict_json.h"

namespace kv {

namespace {

// Trailing native separators removed, but a path made only of separators keeps one.
std::string strip_trailing(std::string_view path, char sep) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == sep) --end;
  return std::string(path.substr(0, end));
}

struct Store {
  std::mutex mutex;
  bool loaded = false;
  std::vector<Tag> list;
};

Store& store() {
  static Store* s = new Store();  // lives until exit, detached workers may still use it
  return *s;
}

}  // namespace

std::string tag_key(std::string_view path, const PathStyle& st) {
  std::string s(path);
  if (st.slash_is_sep) std::replace(s.begin(), s.end(), '/', st.sep);
  s = strip_trailing(s, st.sep);
  return st.fold_case ? lower_text(s) : s;
}

bool set_tag_entry(std::vector<Tag>& list, std::string_view path, TagKind kind, uint64_t added,
                   const PathStyle& st) {
  const std::string k = tag_key(path, st);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (tag_key(it->path, st) != k) continue;
    if (kind == kTagNone) {
      list.erase(it);
      return true;
    }
    if (it->kind == kind) return false;
    it->kind = kind;
    it->added = added;
    return true;
  }
  if (kind == kTagNone) return false;
  // Only native separators are dropped from the stored text; the Windows form keeps a
  // trailing '/' as the user gave it.
  std::string stored(path);
  size_t end = stored.size();
  while (end > 1 && stored[end - 1] == st.sep) --end;
  stored.resize(end);
  list.push_back(Tag{std::move(stored), kind, added});
  return true;
}

uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

std::string tags_path() { return (std::filesystem::path(data_dir()) / "tags.json").string(); }

std::vector<Tag> load_tags(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  auto parsed = parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return {};
  auto lit = parsed->find("list");
  if (lit == parsed->end() || !lit->is_array()) return {};
  std::vector<Tag> out;
  for (const json& e : *lit) {
    if (!e.is_object()) return {};
    auto p = e.find("path"), k = e.find("kind"), a = e.find("added");
    if (p == e.end() || k == e.end() || a == e.end()) return {};
    if (!p->is_string() || !k->is_number_unsigned() || !a->is_number_unsigned()) return {};
    uint64_t kind = k->get<uint64_t>();
    if (kind > 255) return {};
    out.push_back(Tag{p->get<std::string>(), static_cast<TagKind>(kind), a->get<uint64_t>()});
  }
  return out;
}

std::string tags_file_text(const std::vector<Tag>& list) {
  std::string s = "{\n  \"list\": ";
  if (list.empty()) {
    s += "[]";
  } else {
    s += "[";
    for (size_t i = 0; i < list.size(); ++i) {
      const Tag& t = list[i];
      if (i) s += ",";
      s += "\n    {\n      \"path\": ";
      s += dump_compact(json(t.path));
      s += ",\n      \"kind\": " + std::to_string(t.kind);
      s += ",\n      \"added\": " + std::to_string(t.added);
      s += "\n    }";
    }
    s += "\n  ]";
  }
  s += "\n}";
  return s;
}

std::expected<void, os::OsError> save_tags(const std::vector<Tag>& list, const std::string& path) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(os::os_error(ec.value()));
  }
  return atomic_write(path, tags_file_text(list));
}

std::optional<NodeId> resolve_tag_path(const Tree& tree, std::string_view path,
                                       const PathStyle& st) {
  if (auto id = find_by_path(tree, path, st)) return id;
  // A mark made on a root whose name ends in a separator (C:\) is stored without it.
  if (!tree.empty()) {
    std::string root = tag_key(node_name_text(tree, 0), st);
    if (!path.empty() && tag_key(path, st) == root) return NodeId{0};
  }
  return std::nullopt;
}

TagMap ids_for_paths(const std::vector<Tag>& list, const Tree& tree, const PathStyle& st) {
  TagMap map;
  for (const Tag& t : list)
    if (auto id = resolve_tag_path(tree, t.path, st)) map[*id] = t.kind;
  return map;
}

TagStoreAccess lock_tag_store() {
  Store& s = store();
  std::unique_lock lk(s.mutex);
  if (!s.loaded) {
    s.list = load_tags(tags_path());
    s.loaded = true;
  }
  return TagStoreAccess{std::move(lk), s.list};
}

std::atomic<uint64_t>& tag_change_counter() {
  static std::atomic<uint64_t> counter{1};
  return counter;
}

void reset_tag_store_for_tests() {
  Store& s = store();
  std::lock_guard lk(s.mutex);
  s.loaded = false;
  s.list.clear();
  tag_change_counter().fetch_add(1);
}

void refresh_tag_map(Tree& tree) {
  if (!tree.finalized) return;
  const uint64_t c = tag_change_counter().load();
  const uint64_t g = tree.generation;
  if (g == tree.tag_refresh_generation && c == tree.tag_refresh_counter) return;
  {
    TagStoreAccess st = lock_tag_store();
    tree.tag_map = ids_for_paths(st.list, tree);
  }
  tree.tag_refresh_generation = g;
  tree.tag_refresh_counter = c;
}

bool is_kept(const Tree& tree, const TagMap& map, NodeId id) {
  bool any_keep = false;
  for (const auto& [n, k] : map)
    if (k == kTagKeep) {
      any_keep = true;
      break;
    }
  if (!any_keep) return false;
  for (NodeId cur = id; cur != kNoNode && cur < tree.node_count(); cur = tree.node(cur).parent) {
    auto it = map.find(cur);
    if (it != map.end() && it->second == kTagKeep) return true;
  }
  return false;
}

}  // namespace kv
