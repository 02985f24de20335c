// Walking a whole folder tree without following links or leaving its file system: what a
// folder move copies and checks, what compression switches, what a removal lists. One walk;
// the listings differ only by the options below and what their visitors keep.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/error.h"
#include "core/os/fd.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"

namespace kv::os {

// Links are met as links; special files and other file systems mounted inside (a folder on
// another device, or the root of a mount of the same one) are never opened or entered.
enum class TreeKind : uint8_t { File, Dir, Link, Special, Mount };

// The folders are numbered as the walk meets them: the root is 0, a folder below gets the next
// number when its visitor answers Go to it.
enum class TreeOrder : uint8_t {
  // A folder's entries, then the tree of each of its folders in the listing's order. One
  // descriptor is held per level of depth; each folder is opened relative to its parent's.
  Depth,
  // The same, its folders taken from the last listed to the first.
  DepthLastFirst,
  // Every folder of one depth before the next, the folders of one parent together. One folder
  // is held open at a time, so the caller says how a folder is reached again (`reopen`).
  Breadth,
};

struct TreeEntry {
  std::string_view rel;   // below the root, "/"-separated; valid during the call only
  std::string_view name;  // its name in its folder
  uint32_t folder = 0;    // the folder that holds it
  int dirfd = -1;         // that folder, open during the call, for acting relative to it
  // The number the entry gets as a folder if the visitor answers Go to it.
  uint32_t as_folder = 0;
  TreeKind kind = TreeKind::File;
  // False when the walk did not look at the entry (see `look_at_all`): the kind is the
  // listing's own and the stamp holds only the inode.
  bool looked = true;
  FileStamp stamp;     // as entry_stamp gives it: a size for regular files only
  uint64_t bytes = 0;  // the size the system gives for any entry (a link's is its text's)
};

struct TreeFailure {
  enum What : uint8_t {
    Open,  // the folder `rel` could not be opened, or is no longer the folder that was listed
    Read,  // the listing of folder `rel` stopped early; the entries before it were given
    Look,  // the entry `rel` of `folder` could not be looked at (ENOENT: it went since)
  };
  What what = Open;
  std::string_view rel;
  std::string_view name;  // Look: the entry's name in its folder
  uint32_t folder = 0;    // the folder that failed, or (Look) the one that holds the entry
  OsError error;
};

// Each answer: Go carries on (and enters a folder entry); Skip leaves out a folder entry, a
// folder about to be opened, or, for a failure, the rest of that folder's listing; Stop ends
// the walk.
enum class TreeStep : uint8_t { Go, Skip, Stop };

struct TreeVisitor {
  // Asked before a folder is opened and listed, the root (already open) first. Optional.
  std::function<TreeStep(uint32_t folder, std::string_view rel)> folder;
  // Each entry of an opened folder, in the listing's order.
  std::function<TreeStep(const TreeEntry&)> entry;
  // Optional: without it, every failure is passed over.
  std::function<TreeStep(const TreeFailure&)> failed;
  // After an opened folder's listing ended. Optional.
  std::function<void(uint32_t folder)> done;
};

struct TreeOptions {
  TreeOrder order = TreeOrder::Depth;
  // Without it, entries the listing says are not folders are not looked at (the visitor can,
  // through `dirfd`); folders and entries of unknown type always are.
  bool look_at_all = true;
  // Breadth: opens folder `folder` (its path below the root `rel`, its device and inode as its
  // parent's listing saw them) afresh, no link followed and no mount crossed, or the error.
  // Without it, every folder below the root is an Open failure (EINVAL).
  std::function<std::expected<UniqueFd, OsError>(uint32_t folder, std::string_view rel,
                                                 uint64_t dev, uint64_t ino)>
      reopen;
};

// Walks every entry below the open folder `root` (not the root itself). A folder below is
// entered only as the one its parent's listing saw (same device and inode, no link in its
// place): one swapped since is an Open failure, ESTALE (ENOTDIR for a link, in a depth walk).
void walk_tree(const Dir& root, const TreeVisitor& visit, const TreeOptions& options = {});

struct TreeItem {
  std::string rel;  // below the listed folder, "/"-separated
  TreeKind kind = TreeKind::File;
  FileStamp stamp;  // the size counts for regular files only
};

struct TreeFault {
  bool open = true;  // the folder could not be opened (else one of its entries failed)
  std::string path;
  OsError error;
};

// Every entry below `root` (not the root itself), a folder always before what it holds, in the
// DepthLastFirst order; the first failure of any kind ends the listing.
std::expected<std::vector<TreeItem>, TreeFault> list_tree(const std::string& root);

}  // namespace kv::os
