/*
 * Answers questions about paths that may not exist yet by climbing to the nearest existing
 * ancestor and asking the os layer about that; free space, volume root and volume comparison all
 * start there. Link targets are stored absolute and normalized, because the move later compares
 * the text read back with its destination. Staging names are only composed here, not created.
 */
#include "core/move/volumes.h"

#include <cerrno>
#include <filesystem>
#include <random>

#include "core/os/entries.h"
#include "core/os/links.h"
#include "core/os/volumes.h"

namespace kv::move {
namespace {

// Ends in an empty string, which stops the climb in nearest_existing: "/a" gives "/", then "/"
// gives "".
std::string parent_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return p.size() > 1 ? "/" : "";
  return p.substr(0, slash);
}

}  // namespace

std::expected<void, os::OsError> make_junction(const std::string& link, const std::string& target) {
  if (target.empty()) {
    os::OsError e = os::os_error(EINVAL);
    e.text = "cannot make an empty path absolute";
    return std::unexpected(e);
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(target, ec);
  if (ec) return std::unexpected(os::os_error(ec.value()));
  // With the trailing slash dropped below, "/mnt/x/../Data/" becomes "/mnt/Data"; link_works needs
  // an exact match.
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return os::make_link(link, text);
}

std::optional<std::string> junction_target(const std::string& path) {
  return os::junction_target(path);
}

std::optional<std::string> nearest_existing(const std::string& path) {
  std::string cur = path;
  while (!cur.empty()) {
    // A dangling link counts as missing, so its parent is tried next.
    if (os::exists(cur, true)) return cur;
    cur = parent_of(cur);
  }
  return std::nullopt;
}

std::optional<uint64_t> free_space_of(const std::string& path) {
  auto at = nearest_existing(path);
  if (!at) return std::nullopt;
  return os::free_bytes(*at);
}

std::optional<std::string> volume_root_of(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto at = nearest_existing(path);
  if (!at) return std::nullopt;
  std::string root = os::drive_root_of(*at);
  if (root.empty()) return std::nullopt;
  return root;
}

bool same_volume(const std::string& a, const std::string& b) {
  auto ea = nearest_existing(a);
  auto eb = nearest_existing(b);
  // Also false when either path has no existing ancestor.
  return ea && eb && os::same_volume(*ea, *eb);
}

int64_t count_entries(const std::string& folder) { return os::count_entries(folder); }

std::string parent_folder(const std::string& path) {
  // A trailing slash is not skipped: "/a/b/" gives "/a/b".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string path_with_suffix(std::string_view path, std::string_view suffix) {
  std::string out(path);
  out.append(suffix);
  return out;
}

std::string staging_path(std::string_view path, std::string_view suffix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  uint32_t tag = rd();
  std::string out = path_with_suffix(path, suffix);
  out.push_back('-');
  // Eight digits, highest first, leading zeros kept: 0x3f gives "0000003f".
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(tag >> shift) & 15]);
  return out;
}

}  // namespace kv::move
