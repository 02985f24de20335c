// Listing a folder for a move, the checks before it starts, and the programs that hold it.
#include <map>
#include <set>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/procs.h"
#include "core/os/tree_list.h"
#include "core/remove/protect.h"

namespace kv::move {
namespace {

std::string shown(const std::string& path) { return lossy_utf8(path); }

// Counts in units of 2^30 bytes, so 3221225472 becomes 3.
std::string gb_text(uint64_t bytes) {
  return decimal_text(static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30));
}

using Id = std::pair<uint64_t, uint64_t>;

}  // namespace

std::string error_text(const os::OsError& e) { return e.text; }

// Adds up the totals in one pass over the entries and hands the entries over only at the end. The
// first entry of an unsupported kind refuses the whole folder.
std::expected<MoveListing, std::string> list_move_files(const std::string& folder) {
  auto items = os::list_tree(folder);
  if (!items) {
    const auto& f = items.error();
    if (f.open)
      return std::unexpected(
          translate("mv.e.read", {{"path", shown(f.path)}, {"e", error_text(f.error)}}));
    return std::unexpected(error_text(f.error));
  }
  MoveListing l;
  l.root = folder;
  if (auto rs = os::entry_stamp(folder)) l.root_stamp = *rs;
  // The root's own blocks come first; the loop adds those of what lies inside.
  l.alloc = l.root_stamp.alloc;
  // The blocks of a file with several names are taken once.
  std::set<Id> seen;
  for (const auto& it : *items) {
    switch (it.kind) {
      case os::TreeKind::File:
        // Size and file count go by name, blocks by inode. A 4096-byte file with two names under
        // the folder adds 8192 to `bytes` and 2 to `files`, but its blocks to `alloc` just once.
        l.bytes += it.stamp.size;
        ++l.files;
        [[fallthrough]];
      case os::TreeKind::Link:
        // Entries with a single name skip the set, so it holds only those that could turn up
        // again.
        if (it.stamp.nlink < 2 || seen.insert({it.stamp.dev, it.stamp.ino}).second)
          l.alloc += it.stamp.alloc;
        break;
      case os::TreeKind::Dir:
        l.alloc += it.stamp.alloc;
        break;
      default:
        return std::unexpected(translate("mv.e.links", {{"path", shown(folder + "/" + it.rel)}}));
    }
  }
  l.items = std::move(*items);
  return l;
}

// The checks on the two paths come first and the walk of the whole tree last, so most refusals are
// quick. Nothing is reserved: the answer holds for the moment it was given.
std::expected<std::pair<uint64_t, uint64_t>, std::string> move_precheck(const std::string& source,
                                                                        const std::string& dest) {
  auto st = os::entry_stamp(source);
  if (!st)
    return std::unexpected(
        translate("mv.e.notFound", {{"path", shown(source)}, {"e", error_text(st.error())}}));
  // The mask 0170000 leaves the file type bits: 0120000 is a symbolic link, taken as a folder
  // already moved, and 0040000 is a directory.
  if ((st->mode & 0170000) == 0120000) return std::unexpected(translate("mv.already"));
  if ((st->mode & 0170000) != 0040000) return std::unexpected(translate("mv.dirOnly"));
  auto env = remove::system_protect_env();
  if (auto p = remove::protection_reason(source, remove::protected_roots(env), env))
    return std::unexpected(translate("mv.protected", {{"reason", p->reason}}));
  if (os::exists(dest, true) || os::exists(dest, false))
    return std::unexpected(translate("mv.e.exists", {{"path", shown(dest)}}));
  // A volume that cannot be determined refuses just like the same volume does.
  if (!volume_root_of(source) || !volume_root_of(dest) || same_volume(source, dest))
    return std::unexpected(translate("mv.e.sameDrive"));
  auto listing = list_move_files(source);
  if (!listing) return std::unexpected(listing.error());
  // Unknown free space counts as 0 and therefore refuses. A folder taking 1073741824 bytes needs
  // 1140850688 free, the reserve included.
  uint64_t free = free_space_of(dest).value_or(0);
  if (free < listing->alloc + kSpaceReserve)
    return std::unexpected(
        translate("mv.e.noSpace", {{"need", gb_text(listing->alloc)}, {"free", gb_text(free)}}));
  return std::pair{listing->bytes, listing->files};
}

// Looks for holders by device and inode, which a rename of the root leaves unchanged; that is why
// stamps from the old listing still fit the files under `held_root`. Only the display paths are
// built from the new root.
std::vector<std::string> find_busy_files(const MoveListing& listing, const std::string& held_root) {
  std::vector<Id> ids;
  std::map<Id, std::string> names;
  if (auto rs = os::entry_stamp(held_root)) {
    ids.push_back({rs->dev, rs->ino});
    names.emplace(ids.back(), held_root);
  }
  for (const auto& it : listing.items) {
    Id id{it.stamp.dev, it.stamp.ino};
    ids.push_back(id);
    // For a file with several names the first one listed is kept, and it is the one shown.
    names.emplace(id, held_root + "/" + it.rel);
  }
  std::vector<std::string> out;
  for (const auto& id : os::held_ids(ids)) {
    out.push_back(shown(names[id]));
    if (out.size() == 5) break;
  }
  return out;
}

std::string busy_files_message(const std::vector<std::string>& busy) {
  std::string list;
  for (const auto& b : busy) list += (list.empty() ? "" : translate("filter.typeSep")) + b;
  return translate("mv.e.busyFiles", {{"files", list}});
}

}  // namespace kv::move
