#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "core/os/entries.h"
#include "core/os/fd.h"
#include "core/os/linux/trash_facts.h"
#include "core/os/linux/trash_folders.h"
#include "core/os/linux/trash_record.h"
#include "core/os/trash.h"

namespace kv::os {
namespace {

using trash::OpenTrash;

// The name in `files/` for the n-th try: the item's own name, then "name.2", "name.3", ...
// kept short enough that the record's name (".trashinfo" added) is a valid name.
std::string candidate_name(const std::string& base, unsigned n) {
  std::string stem = base.substr(0, 200);
  return n == 1 ? stem : stem + "." + std::to_string(n);
}

// A record written for an item that has not moved yet.
struct Claim {
  std::string cand;  // the item's name in `files/`
  std::string info_name;
};

TrashError os_failure(OsError e) { return TrashError{TrashError::Kind::Os, std::move(e), {}}; }

// Writes the record of the item under the first free name from the n-th try on; not synced.
std::expected<Claim, TrashError> claim_record(OpenTrash& t, const std::string& name,
                                              const std::string& path, const TrashFault& fault,
                                              unsigned& n) {
  auto fake = [&](const char* call) { return fault ? fault(call) : 0; };
  const std::string text = trash::record_text(path, t.topdir);
  for (; n < 100000; ++n) {
    Claim c{candidate_name(name, n), candidate_name(name, n) + std::string(trash::kInfoExt)};
    UniqueFd info(trash::open_at(t.info.get(), c.info_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.valid()) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_failure(last_error()));
    }
    std::expected<void, OsError> w;
    if (int f = fake("write"))
      w = std::unexpected(os_error(f));
    else
      w = write_all(info.get(), text);
    // Its writeback starts now, beside the batch's other records, so that their syncs find the
    // data on its way and wait for one commit rather than one write each.
    if (w) (void)::sync_file_range(info.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    auto closed = info.close();
    if (!w || !closed) {
      OsError e = w ? closed.error() : w.error();
      ::unlinkat(t.info.get(), c.info_name.c_str(), 0);
      return std::unexpected(os_failure(e));
    }
    return c;
  }
  return std::unexpected(os_failure(os_error(EEXIST)));
}

// The record is the intent: it must be on the disk before the item moves, or a crash could
// leave an item in `files/` that nothing describes. Synced records of one batch share the
// file system's commit, so the later ones cost little. A failure takes the record back.
std::expected<void, TrashError> sync_record(const OpenTrash& t, const Claim& c) {
  UniqueFd fd(trash::open_at(t.info.get(), c.info_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && ::fsync(fd.get()) == 0) return {};
  OsError e = last_error();
  ::unlinkat(t.info.get(), c.info_name.c_str(), 0);
  return std::unexpected(os_failure(e));
}

// Moves the item under its claimed name; its record is taken back when the move fails.
std::expected<TrashEntry, TrashError> move_claimed(OpenTrash& t, const Dir& parent,
                                                   const std::string& name, const std::string& path,
                                                   const Claim& c, const TrashFault& fault,
                                                   std::optional<uint64_t> folder_bytes) {
  std::expected<void, OsError> moved;
  if (int f = fault ? fault("rename") : 0)
    moved = std::unexpected(os_error(f));
  else
    moved = rename_at(parent.fd(), name, t.files.get(), c.cand);
  if (moved) {
    // The move changed the item's change time: it is looked at in its new place.
    struct stat st {};
    if (folder_bytes && ::fstatat(t.files.get(), c.cand.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      trash::seed_facts(t.dir, c.cand, st, *folder_bytes);
    return TrashEntry{t.dir, c.cand, path, std::time(nullptr)};
  }
  ::unlinkat(t.info.get(), c.info_name.c_str(), 0);
  return std::unexpected(os_failure(moved.error()));
}

std::expected<TrashEntry, TrashError> put_into(OpenTrash& t, const Dir& parent,
                                               const std::string& name, const std::string& path,
                                               const TrashFault& fault,
                                               std::optional<uint64_t> folder_bytes) {
  for (unsigned n = 1;; ++n) {
    auto c = claim_record(t, name, path, fault, n);
    if (!c) return std::unexpected(c.error());
    if (auto synced = sync_record(t, *c); !synced) return std::unexpected(synced.error());
    auto moved = move_claimed(t, parent, name, path, *c, fault, folder_bytes);
    // A name in `files/` without a record (another program's leftover) is passed over.
    if (moved || moved.error().os.code != EEXIST) return moved;
  }
}

}  // namespace

struct TrashBatch::Impl {
  std::expected<OpenTrash*, TrashError> trash_for(const Dir& parent, const std::string& name);
  bool looked_home = false;
  std::optional<uint64_t> home_mnt;
  bool opened_home = false;
  std::optional<OpenTrash> home;
  std::map<uint64_t, std::vector<OpenTrash>> topdirs;  // usable trashes by mount id
};

TrashBatch::TrashBatch() : impl_(std::make_unique<Impl>()) {}
TrashBatch::~TrashBatch() = default;

std::expected<OpenTrash*, TrashError> TrashBatch::Impl::trash_for(const Dir& parent,
                                                                  const std::string& name) {
  struct statx sx {};
  if (::statx(parent.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
              &sx) != 0)
    return std::unexpected(os_failure(last_error()));
  // A mount point cannot move, and its own file system's trash must not be made for it.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return std::unexpected(os_failure(os_error(EBUSY)));
  if (!(sx.stx_mask & STATX_MNT_ID)) return std::unexpected(os_failure(os_error(ENOTSUP)));
  const std::optional<uint64_t> item_mnt = sx.stx_mnt_id;
  auto none = [] {
    return std::unexpected(TrashError{TrashError::Kind::NoTrash, os_error(ENOENT), {}});
  };
  if (!looked_home) {
    home_mnt = trash::mnt_id_of_nearest(trash::home_trash_path());
    looked_home = true;
  }
  if (home_mnt == item_mnt) {
    if (!opened_home) {
      home = trash::open_home_trash(true);
      opened_home = true;
    }
    if (home) return &*home;
    return none();
  }
  auto found = topdirs.find(*item_mnt);
  if (found == topdirs.end()) {
    std::vector<OpenTrash> usable;
    if (auto m = trash::mount_by_id(*item_mnt); m && !trash::mount_read_only(*m))
      for (auto& t : trash::open_topdir_trashes(m->mount_point, true))
        // A folder of another file system under the top folder's name would make the rename
        // fail.
        if (trash::mnt_id_at(t.files.get(), "", AT_EMPTY_PATH) == item_mnt)
          usable.push_back(std::move(t));
    found = topdirs.emplace(*item_mnt, std::move(usable)).first;
  }
  if (!found->second.empty()) return &found->second.front();
  return none();
}

std::expected<TrashEntry, TrashError> TrashBatch::put_at(const Dir& parent, const std::string& name,
                                                         const std::string& path,
                                                         const TrashFault& fault,
                                                         std::optional<uint64_t> folder_bytes) {
  auto t = impl_->trash_for(parent, name);
  if (!t) return std::unexpected(t.error());
  return put_into(**t, parent, name, path, fault, folder_bytes);
}

std::vector<std::expected<TrashEntry, TrashError>> TrashBatch::put_many(
    const std::vector<TrashItem>& items, const TrashFault& fault) {
  std::vector<std::expected<TrashEntry, TrashError>> out(
      items.size(), std::unexpected(os_failure(os_error(EINVAL))));
  struct Pending {
    OpenTrash* trash = nullptr;
    Claim claim;
    bool claimed = false;
  };
  std::vector<Pending> pending(items.size());
  // Every record first, then their syncs (one commit of the file system for all), then the moves.
  for (size_t i = 0; i < items.size(); ++i) {
    auto t = impl_->trash_for(*items[i].parent, items[i].name);
    if (!t) {
      out[i] = std::unexpected(t.error());
      continue;
    }
    unsigned n = 1;
    auto c = claim_record(**t, items[i].name, items[i].path, fault, n);
    if (!c) {
      out[i] = std::unexpected(c.error());
      continue;
    }
    pending[i] = {*t, std::move(*c), true};
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!pending[i].claimed) continue;
    if (auto synced = sync_record(*pending[i].trash, pending[i].claim); !synced) {
      out[i] = std::unexpected(synced.error());
      pending[i].claimed = false;
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!pending[i].claimed) continue;
    const TrashItem& it = items[i];
    out[i] = move_claimed(*pending[i].trash, *it.parent, it.name, it.path, pending[i].claim, fault,
                          it.folder_bytes);
    if (!out[i] && out[i].error().os.code == EEXIST)
      out[i] = put_into(*pending[i].trash, *it.parent, it.name, it.path, fault, it.folder_bytes);
  }
  return out;
}

std::expected<TrashEntry, TrashError> trash_put_at(const Dir& parent, const std::string& name,
                                                   const std::string& path,
                                                   const TrashFault& fault) {
  return TrashBatch().put_at(parent, name, path, fault);
}

std::expected<TrashEntry, TrashError> trash_put(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash == path.size() - 1)
    return std::unexpected(TrashError{TrashError::Kind::Os, os_error(EINVAL)});
  auto parent = open_dir(slash == 0 ? "/" : path.substr(0, slash));
  if (!parent) return std::unexpected(TrashError{TrashError::Kind::Os, parent.error()});
  return trash_put_at(*parent, path.substr(slash + 1), path);
}

}  // namespace kv::os
