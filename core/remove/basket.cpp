/*
 * Turns a list of chosen paths into a small JSON record per scan root and, after a later scan,
 * turns that record back into node ids of the new tree. Saving goes through basket_text and
 * save_record, under a name hashed from the root; loading goes through load_record and
 * parse_basket, and restore_basket_ids then looks the paths up. Paths travel as exact bytes where
 * these are known, and otherwise as display text that is matched piece by piece. The functions
 * that take a tree read it without locking, so the caller's lock must span the call.
 */
#include "core/remove/basket.h"

#include <cerrno>
#include <cstdio>

#include "core/frame/data_dir.h"
#include "core/frame/json.h"
#include "core/frame/json_reader.h"
#include "core/frame/record_file.h"
#include "core/frame/wtf8.h"
#include "core/index/tree_ops.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/scan/index_file.h"

namespace kv::remove {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Serves both file forms. A false return can leave `out` partly filled, so the caller must discard
// it.
bool read_fields(const json& root, const json& paths, const json& at, const json* bytes,
                 SavedBasket& out) {
  if (!root.is_string() || !paths.is_array() || !at.is_number_unsigned()) return false;
  if (bytes && (!bytes->is_array() || bytes->size() != paths.size())) return false;
  out.root = root.get<std::string>();
  for (size_t i = 0; i < paths.size(); ++i) {
    const json& p = paths[i];
    if (!p.is_string()) return false;
    std::string path = p.get<std::string>();
    bool display_only = false;
    // A null entry means the text beside it is already exact, while a hex string replaces that
    // text. Another type, or hex that does not decode, rejects the whole basket.
    if (bytes && !(*bytes)[i].is_null()) {
      const json& b = (*bytes)[i];
      auto exact = b.is_string() ? bytes_of_hex(b.get<std::string>()) : std::nullopt;
      if (!exact) return false;
      path = std::move(*exact);
    } else if (!bytes) {
      // A file from before exact names: its text may stand for a name that was not UTF-8.
      display_only = path.find(kReplacement) != std::string::npos;
    }
    out.paths.push_back(std::move(path));
    // Kept in step with `paths`, as restore_basket_ids pairs the two by index.
    out.display_only.push_back(display_only);
  }
  out.saved_at = at.get<uint64_t>();
  return true;
}

}  // namespace

std::string basket_dir() { return data_dir() + "/basket"; }

std::string basket_file_path(const std::string& dir, std::string_view root,
                             const PathStyle& style) {
  // Sixteen hex digits and the closing zero; the format pads small hashes with zeros, so the name
  // has a fixed length.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a64(tag_key(root, style))));
  return dir + "/" + hex + ".json";
}

std::string basket_text(const SavedBasket& b) {
  json j = json::object();
  j["root"] = b.root;
  json paths = json::array(), bytes = json::array();
  bool exact_needed = false;
  for (const auto& p : b.paths) {
    const bool utf8 = is_valid_utf8(p);
    paths.push_back(utf8 ? p : lossy_utf8(p));
    // Holds a null for a valid path, so that the array lines up with `paths`: if the second of two
    // paths is not UTF-8, it holds null and then the hex text.
    bytes.push_back(utf8 ? json(nullptr) : json(hex_of_bytes(p)));
    exact_needed = exact_needed || !utf8;
  }
  j["paths"] = std::move(paths);
  j["saved_at"] = b.saved_at;
  if (exact_needed) j["pathBytes"] = std::move(bytes);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<SavedBasket> parse_basket(std::string_view text) {
  auto v = parse_json_unique_keys(text);
  if (!v) return std::nullopt;
  SavedBasket b;
  if (v->is_array()) {
    // The array form has no place for exact bytes, so null is passed and the replacement character
    // decides display_only.
    if (v->size() != 3 || !read_fields((*v)[0], (*v)[1], (*v)[2], nullptr, b)) return std::nullopt;
    return b;
  }
  if (!v->is_object() || !v->contains("root") || !v->contains("paths") || !v->contains("saved_at"))
    return std::nullopt;
  const json* bytes = v->contains("pathBytes") ? &(*v)["pathBytes"] : nullptr;
  if (!read_fields((*v)["root"], (*v)["paths"], (*v)["saved_at"], bytes, b)) return std::nullopt;
  return b;
}

std::expected<void, os::OsError> save_basket(const std::string& dir, std::string_view root,
                                             const std::vector<std::string>& paths,
                                             uint64_t saved_at) {
  const std::string file = basket_file_path(dir, root);
  if (paths.empty()) {
    auto gone = os::remove_file(file);
    // Having nothing to remove counts as success, also when a part of the folder path is not a
    // folder (ENOTDIR).
    if (!gone && gone.error().code != ENOENT && gone.error().code != ENOTDIR)
      return std::unexpected(gone.error());
    return {};
  }
  return save_record(file, basket_text({std::string(root), paths, saved_at}));
}

SavedBasket load_basket(const std::string& dir, std::string_view root, const PathStyle& style) {
  // A basket that cannot be read is an empty one: the items are only chosen again.
  const RecordBytes file = load_record(basket_file_path(dir, root, style));
  if (file.state != RecordState::read) return {};
  auto b = parse_basket(file.bytes);
  // The file name is only a hash, so the stored root is compared as well; a hash collision then
  // gives the empty basket instead of another root's items.
  if (!b || tag_key(b->root, style) != tag_key(root, style)) return {};
  return *b;
}

std::vector<std::string> basket_paths(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<std::string> out;
  // An id past the end or of a dead node is dropped silently, so the result can be shorter than
  // `ids`.
  for (NodeId id : ids)
    if (id < tree.node_count() && tree.node(id).is_live()) out.push_back(node_path_bytes(tree, id));
  return out;
}

std::vector<NodeId> nodes_by_display_path(const Tree& tree, std::string_view path) {
  std::vector<NodeId> found;
  if (tree.empty()) return found;
  // The path is display text, so the root's name goes through the same lossy conversion before the
  // two are compared.
  const std::string root = lossy_utf8(tree.name_bytes(0));
  if (path == root) return {0};
  const char sep = kNativeStyle.sep;
  if (!path.starts_with(root)) return found;
  size_t pos = root.size();
  // The match must end at a separator: with root "/home", "/home/a" passes and "/homes/a" does
  // not. A root such as "/" already ends with one. Reading `path[pos]` is in range because an
  // equal path has returned above.
  if (!(root.ends_with(sep) || path[pos] == sep)) return found;
  // Every folder whose display path so far matches: names that differ only in bytes that are
  // not UTF-8 read alike, so more than one can match a piece.
  std::vector<NodeId> at{0};
  // A round takes one piece and steps from the matching folders to their matching children. With
  // root "/home" and path "/home/a/b", pos starts at 5; piece "a" moves it to 7 and piece "b" to
  // 9, the end.
  while (pos < path.size() && !at.empty()) {
    while (pos < path.size() && path[pos] == sep) ++pos;
    if (pos >= path.size()) break;
    size_t end = path.find(sep, pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    std::vector<NodeId> next;
    for (NodeId f : at) {
      const Node& n = tree.node(f);
      if (!n.is_dir() || n.first_child == kNoNode) continue;
      for (uint32_t j = 0; j < n.child_count; ++j) {
        const NodeId c = n.first_child + j;
        if (tree.node(c).is_live() && node_name_text(tree, c) == piece) next.push_back(c);
      }
    }
    at = std::move(next);
    pos = end;
  }
  if (at.size() > 2) at.resize(2);
  return at;
}

BasketRestore restore_basket_ids(const Tree& tree, const SavedBasket& saved,
                                 const std::vector<Tag>& marks) {
  BasketRestore r;
  std::vector<NodeId> found;
  PathLookup lookup(tree, NameMatch::Exact);
  for (size_t i = 0; i < saved.paths.size(); ++i) {
    const std::string& p = saved.paths[i];
    std::optional<NodeId> id;
    if (i < saved.display_only.size() && saved.display_only[i]) {
      auto ids = nodes_by_display_path(tree, p);
      // Two items read like the stored text: which one was chosen is not known.
      if (ids.size() == 1) id = ids.front();
    } else {
      id = lookup.find(p);
    }
    if (id && tree.node(*id).is_live())
      found.push_back(*id);
    else
      ++r.missing;
  }
  TagMap map = ids_for_paths(marks, tree);
  // Five stored paths, one of them gone and one inside a kept folder, give missing 1, kept 1 and
  // three ids.
  for (NodeId id : found) {
    if (is_kept(tree, map, id))
      ++r.kept;
    else
      r.ids.push_back(id);
  }
  return r;
}

}  // namespace kv::remove
