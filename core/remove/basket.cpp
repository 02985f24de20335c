#include "core/remove/basket.h"

#include <cstdio>
#include <filesystem>

#include "core/frame/data_dir.h"
#include "core/frame/json.h"
#include "core/index/tree_ops.h"
#include "core/os/export_io.h"
#include "core/os/fs.h"
#include "core/scan/index_file.h"
#include "core/scan/strict_json.h"

namespace kv::remove {
namespace {

bool read_fields(const json& root, const json& paths, const json& at, SavedBasket& out) {
  if (!root.is_string() || !paths.is_array() || !at.is_number_unsigned()) return false;
  out.root = root.get<std::string>();
  for (const auto& p : paths) {
    if (!p.is_string()) return false;
    out.paths.push_back(p.get<std::string>());
  }
  out.saved_at = at.get<uint64_t>();
  return true;
}

}  // namespace

std::string basket_dir() { return data_dir() + "/basket"; }

std::string basket_file_path(const std::string& dir, std::string_view root,
                             const PathStyle& style) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a64(tag_key(root, style))));
  return dir + "/" + hex + ".json";
}

std::string basket_text(const SavedBasket& b) {
  json j = json::object();
  j["root"] = b.root;
  j["paths"] = b.paths;
  j["saved_at"] = b.saved_at;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<SavedBasket> parse_basket(std::string_view text) {
  auto v = parse_json_unique_keys(text);
  if (!v) return std::nullopt;
  SavedBasket b;
  if (v->is_array()) {
    if (v->size() != 3 || !read_fields((*v)[0], (*v)[1], (*v)[2], b)) return std::nullopt;
    return b;
  }
  if (!v->is_object() || !v->contains("root") || !v->contains("paths") || !v->contains("saved_at"))
    return std::nullopt;
  if (!read_fields((*v)["root"], (*v)["paths"], (*v)["saved_at"], b)) return std::nullopt;
  return b;
}

std::expected<void, os::OsError> save_basket(const std::string& dir, std::string_view root,
                                             const std::vector<std::string>& paths,
                                             uint64_t saved_at) {
  const std::string file = basket_file_path(dir, root);
  if (paths.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return std::unexpected(os::os_error(ec.value()));
    return {};
  }
  if (auto d = os::make_dirs(dir); !d) return std::unexpected(d.error());
  return os::atomic_write(file, basket_text({std::string(root), paths, saved_at}));
}

SavedBasket load_basket(const std::string& dir, std::string_view root, const PathStyle& style) {
  auto text = os::read_file(basket_file_path(dir, root, style));
  if (!text) return {};
  auto b = parse_basket(*text);
  if (!b || tag_key(b->root, style) != tag_key(root, style)) return {};
  return *b;
}

std::vector<std::string> basket_paths(const Tree& tree, const std::vector<NodeId>& ids) {
  std::vector<std::string> out;
  for (NodeId id : ids)
    if (id < tree.node_count() && tree.node(id).is_live()) out.push_back(full_path(tree, id));
  return out;
}

BasketRestore restore_basket_ids(const Tree& tree, const std::vector<std::string>& paths,
                                 const std::vector<Tag>& marks) {
  BasketRestore r;
  std::vector<NodeId> found;
  PathLookup lookup(tree, NameMatch::Display);
  for (const auto& p : paths) {
    auto id = lookup.find(p);
    if (id && tree.node(*id).is_live())
      found.push_back(*id);
    else
      ++r.missing;
  }
  TagMap map = ids_for_paths(marks, tree);
  for (NodeId id : found) {
    if (is_kept(tree, map, id))
      ++r.kept;
    else
      r.ids.push_back(id);
  }
  return r;
}

}  // namespace kv::remove
