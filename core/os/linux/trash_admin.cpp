#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/os/entries.h"
#include "core/os/fd.h"
#include "core/os/linux/trash_folders.h"
#include "core/os/linux/trash_record.h"
#include "core/os/remove.h"
#include "core/os/trash.h"

namespace kv::os {
namespace {

using trash::OpenTrash;

// A record is a few lines; anything past 64 KiB is not one.
std::string read_small(int dirfd, const std::string& name) {
  UniqueFd fd(trash::open_at(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0 || out.size() > 65536) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<TrashEntry> read_entry(const OpenTrash& t, const std::string& info_name,
                                     bool orphans) {
  auto name = trash::item_of_record(info_name);
  if (!name) return std::nullopt;
  const bool present = trash::present_at(t.files.get(), *name);
  if (!present && !orphans) return std::nullopt;
  auto record = trash::parse_record(read_small(t.info.get(), info_name), t.topdir);
  if (!record) return std::nullopt;
  return TrashEntry{t.dir, std::move(*name), std::move(record->original_path), record->deleted_at,
                    present};
}

// One item of `files/`, removed as the delete removes a folder: reached afresh below the trash's
// `files/` and acted on through the folder that holds each entry. The folder reached must be the
// `files/` that was opened, or nothing is removed. Answers the first failure.
std::expected<void, OsError> remove_item(const OpenTrash& t, const struct stat& files_st,
                                         const std::string& name) {
  const std::string files_dir = trash::join(t.dir, "files");
  auto place = ItemPlace::reach(files_dir, trash::join(files_dir, name));
  if (!place) return std::unexpected(place.error());
  struct stat parent_st {};
  if (::fstat(place->parent().fd(), &parent_st) != 0) return std::unexpected(last_error());
  if (parent_st.st_dev != files_st.st_dev || parent_st.st_ino != files_st.st_ino)
    return std::unexpected(os_error(ESTALE));
  return remove_whole(*place);
}

}  // namespace

std::vector<TrashEntry> trash_list(const std::string& mount_point, bool orphans) {
  std::vector<TrashEntry> out;
  for (auto& t : trash::serving_trashes(mount_point, false))
    for (auto& info_name : trash::names_in(t.info.get()))
      if (auto e = read_entry(t, info_name, orphans)) out.push_back(std::move(*e));
  return out;
}

std::expected<void, OsError> trash_drop_orphan(const TrashEntry& entry) {
  auto info = open_dir(entry.trash_dir + "/info");
  if (!info) return std::unexpected(info.error());
  auto files = open_dir(entry.trash_dir + "/files");
  if (!files) return std::unexpected(files.error());
  if (trash::present_at(files->fd(), entry.name)) return std::unexpected(os_error(EEXIST));
  if (::unlinkat(info->fd(), (entry.name + std::string(trash::kInfoExt)).c_str(), 0) != 0 &&
      errno != ENOENT)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> trash_empty(const std::string& mount_point) {
  std::expected<void, OsError> first{};
  for (auto& t : trash::serving_trashes(mount_point, false)) {
    struct stat files_st {};
    if (::fstat(t.files.get(), &files_st) != 0) continue;
    for (auto& n : trash::names_in(t.files.get())) {
      auto r = remove_item(t, files_st, n);
      if (!r && first) first = r;
    }
    // Records go only once their item is gone, so what stayed can still be restored.
    for (auto& n : trash::names_in(t.info.get())) {
      if (!n.ends_with(trash::kInfoExt)) continue;
      if (!trash::present_at(t.files.get(), n.substr(0, n.size() - trash::kInfoExt.size())))
        ::unlinkat(t.info.get(), n.c_str(), 0);
    }
    auto top = open_dir(t.dir);
    if (top) ::unlinkat(top->fd(), "directorysizes", 0);
  }
  return first;
}

std::expected<void, TrashError> trash_restore(const TrashEntry& entry,
                                              const std::string& trusted_root) {
  auto fail = [](int code, std::string at = {}) {
    return std::unexpected(TrashError{TrashError::Kind::Os, os_error(code), std::move(at)});
  };
  const std::string& dest = entry.original_path;
  const std::string root = trusted_root.size() > 1 && trusted_root.back() == '/'
                               ? trusted_root.substr(0, trusted_root.size() - 1)
                               : trusted_root;
  if (dest.empty() || dest[0] != '/' || dest.back() == '/' || root.empty() || root[0] != '/' ||
      !trash::lexically_under(dest, root))
    return fail(EINVAL);
  // The trusted folder itself is opened as it is named (links above it kept); it is made when
  // it went too, as a scan root that was deleted whole.
  auto dir = open_dir(root);
  if (!dir && dir.error().code == ENOENT && create_directories(root)) dir = open_dir(root);
  if (!dir) return fail(dir.error().code, dir.error().code == ENOENT ? "" : root);
  struct stat root_st {};
  if (::fstat(dir->fd(), &root_st) != 0) return fail(errno, root);
  UniqueFd cur(::dup(dir->fd()));
  if (!cur.valid()) return fail(errno);
  std::string rel = root == "/" ? dest.substr(1) : dest.substr(root.size() + 1);
  std::string at = root;
  for (size_t pos = 0;;) {
    const size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) {
      rel = rel.substr(pos);
      break;
    }
    const std::string comp = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == "." || comp == "..") return fail(EINVAL);
    at = trash::join(at, comp);
    UniqueFd next(trash::open_at(cur.get(), comp.c_str(), trash::kDirFlags));
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno, at);
      next = UniqueFd(trash::open_at(cur.get(), comp.c_str(), trash::kDirFlags));
    }
    // A link (ELOOP), a file (ENOTDIR) or another file system where a folder was is never
    // gone through: the item would land somewhere the user did not put it.
    if (!next.valid()) return fail(errno, at);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(errno, at);
    if (st.st_dev != root_st.st_dev) return fail(EXDEV, at);
    cur = std::move(next);
  }
  if (rel.empty() || rel == "." || rel == "..") return fail(EINVAL);
  if (trash::present_at(cur.get(), rel)) return fail(EEXIST);
  auto files = open_dir(entry.trash_dir + "/files");
  if (!files) return fail(files.error().code);
  if (auto moved = rename_at(files->fd(), entry.name, cur.get(), rel); !moved)
    return fail(moved.error().code);
  if (auto info = open_dir(entry.trash_dir + "/info"))
    ::unlinkat(info->fd(), (entry.name + std::string(trash::kInfoExt)).c_str(), 0);
  return {};
}

}  // namespace kv::os
