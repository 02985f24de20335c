// The system steps of deleting: reaching an item from a folder the caller trusts (the scan
// root) without following any link below it, listing a folder tree for removal, and removing
// its entries one by one. Links go as links, another file system mounted inside is never
// entered or removed, and flags that forbid a removal are never cleared. The steps are safe to
// run from several threads at once, so the caller can spread the files over a pool. Their
// "stat", "unlink" and "rmdir" ask the test fault table (core/os/test_fault.h) with the
// entry's full path.
#pragma once
#include <climits>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/error.h"
#include "core/os/fd.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"

namespace kv::os {

// What an entry is, looked at without following a link.
struct EntryFacts {
  bool dir = false;      // a real folder
  bool foreign = false;  // a folder that is another file system's root (never entered)
  uint64_t dev = 0, ino = 0, nlink = 1;
  uint64_t size = 0;   // files and links; 0 for folders and special files
  uint64_t alloc = 0;  // the blocks it holds on the disk, in bytes
};

// An item and the folder that holds it, that folder reached from `root` down the item's
// path with no link followed and no mount crossed. The item itself is not looked at yet.
class ItemPlace {
 public:
  // `path` must be `root` or lie below it (both absolute, lexically normal).
  static std::expected<ItemPlace, OsError> reach(const std::string& root, const std::string& path);
  const Dir& parent() const { return parent_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // The item's own facts; the error code when it cannot be looked at.
  std::expected<EntryFacts, int> look() const;
  // Removes the item's one name (a file, a link, a special file): 0 or the error.
  int remove_name() const;

 private:
  Dir parent_;
  std::string name_;
  std::string path_;
};

// Several items of one root reached in a row (one batch of a run): the root and each folder
// that holds an item are opened once, for the life of the object.
class ItemReacher {
 public:
  explicit ItemReacher(std::string root);
  ~ItemReacher();
  ItemReacher(const ItemReacher&) = delete;
  ItemReacher& operator=(const ItemReacher&) = delete;
  struct Reached {
    const Dir* parent = nullptr;  // owned by the reacher
    std::string name;
  };
  std::expected<Reached, OsError> reach(const std::string& path);
  // item_gone's answer, through the folders opened before.
  bool gone(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the item is known to be gone: reaching or looking at it fails with "no such entry"
// (or "not a folder" on the way). Any other failure says nothing, so the item counts as there.
bool item_gone(const std::string& root, const std::string& path);

// A real folder listed for removal, breadth-first. Every folder is reached afresh from the
// item's parent, no link followed, and checked to be the folder listed, so a folder swapped
// for a link after its listing is never entered.
class RemovalTree {
 public:
  struct Folder {
    uint32_t parent = 0;  // index of the folder that holds it (0 for the item itself)
    std::string name;     // its name in that folder
    std::string rel;      // its path below the item ("" for the item)
    uint64_t dev = 0, ino = 0;
    uint32_t first_file = 0;  // its files are files[first_file, first_file + file_count)
    uint32_t file_count = 0;
    bool listed = false;
  };
  struct File {
    uint32_t folder = 0;
    std::string name;
    bool looked = true;  // the facts below are known (else they come with its removal step)
    uint64_t size = 0;
    uint64_t alloc = 0;
    uint64_t dev = 0, ino = 0, nlink = 1;
    int error = 0;  // it could not be looked at (it is neither removed nor known to be gone)
  };

  // Lists the folder `item` (whose facts are `facts`). `next_folder` is asked before each
  // folder is listed, with the number of files found so far; false ends the listing there.
  // Without `look_at_files`, entries the listing reports as not being folders are not looked
  // at yet (their removal step does it, on whatever thread runs it).
  static RemovalTree list(const ItemPlace& item, const EntryFacts& facts,
                          const std::function<bool(uint64_t files)>& next_folder,
                          bool look_at_files = true);

  RemovalTree();
  RemovalTree(RemovalTree&&) noexcept;
  RemovalTree& operator=(RemovalTree&&) noexcept;
  ~RemovalTree();

  const std::vector<Folder>& folders() const { return folders_; }
  const std::vector<File>& files() const { return files_; }
  // The absolute path of a file.
  std::string file_path(uint32_t i) const;
  std::string folder_path(uint32_t i) const;

  // A folder reached afresh for the removal of its files; no fd (and the error) when it
  // cannot be reached again as the folder that was listed.
  struct Open {
    UniqueFd fd;
    int error = 0;
  };
  Open open_folder(uint32_t folder) const;
  // One listed file's removal step inside its opened folder: the entry is looked at (when the
  // listing did not) and its name removed. `error` is 0 when it went; `missing` when it was
  // already gone (neither removed nor left); `facts` are what the step saw.
  // With `only_if`, the entry's stamp is taken right before its removal and the name goes only
  // when `only_if` allows it (`kept` else), for a caller that removes only what has not changed.
  struct Step {
    int error = 0;
    bool missing = false;
    bool kept = false;
    EntryFacts facts;
  };
  using RemoveIf = std::function<bool(uint32_t file, const FileStamp& now)>;
  Step remove_file(const Open& folder, uint32_t i, const RemoveIf& only_if = {}) const;
  // Looks at a listed file that was not removed (its size for the count of what is left).
  EntryFacts look_file(uint32_t i) const;
  // Removes the listed folders of [first, end) from the last to the first (the item, index 0,
  // last); a folder that still holds something stays. Ranges of one depth may run at once.
  // The answer is the error of the first folder that stayed for another reason than holding
  // something (a flag that forbids it, a mount, a folder that could not be reached again), else
  // that of the first that stayed at all; 0 when every folder went. With `only_if`, only the
  // folders it names are tried.
  int remove_folders(uint32_t first = 0, uint32_t end = UINT32_MAX,
                     const std::function<bool(uint32_t folder)>& only_if = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Folder> folders_;
  std::vector<File> files_;
};

// Removes the item and, a folder, everything below it through its removal tree; an item
// already gone is no failure, and another file system mounted at or inside it stays. Answers
// the first failure, having removed what it could.
std::expected<void, OsError> remove_whole(const ItemPlace& item);

// Who runs an action, for its record: this boot, this process and the moment it started, so
// that a later process (even one given the same id) tells a finished owner from a live one.
std::string run_owner_token();
// Whether the process a token names still runs.
bool run_owner_alive(std::string_view token);

}  // namespace kv::os
