// Folder listing and file facts for the scanner and its neighbours. Every entry carries what
// the Windows listing delivers (size, allocation, attributes, reparse kind) so that a Windows
// implementation can sit behind the same calls. Names and paths are the exact bytes of the
// file system.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/error.h"
#include "core/os/fd.h"

namespace kv::os {

// What kind of reparse point an entry is. Links are never followed and mount points never
// entered, so a walk stays on one file system; special files (sockets, FIFOs, devices) are
// recorded but never opened.
enum class Reparse : uint8_t { None, FileLink, DirLink, MountPoint, Special };

struct DirEntry {
  std::string_view name;  // valid only during the callback
  bool folder = false;    // a folder, a link to a folder or a mount point
  Reparse reparse = Reparse::None;
  uint64_t size = 0;   // logical bytes (0 for folders and special files)
  uint64_t alloc = 0;  // allocated bytes
  int64_t mtime = 0;   // last-write time, seconds since 1970
  bool hidden = false;
  bool system = false;
  uint64_t dev = 0;  // file id: device and inode
  uint64_t ino = 0;
  uint32_t nlink = 1;  // names of the file; above 1 for a hard-linked one
};

// An open folder, ready for listing and for opening what lies inside it.
class Dir {
 public:
  Dir() = default;
  Dir(int fd, uint64_t dev) : fd_(fd), dev_(dev) {}
  int fd() const { return fd_.get(); }
  uint64_t dev() const { return dev_; }
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
  uint64_t dev_ = 0;
};

// Opens a folder by its absolute path without following a final link; paths longer than the
// system's limit are reached component by component.
std::expected<Dir, OsError> open_dir(const std::string& path);
// Opens the folder `name` (NUL-terminated) inside `parent` without following a link. `dev` is
// the device the parent's listing reported for it, or 0 to ask the system.
std::expected<Dir, OsError> open_dir_at(const Dir& parent, const char* name, uint64_t dev = 0);

// Calls `fn` for every entry of the folder ("." and ".." left out). An error means the listing
// stopped early; the entries reported before it stand.
using EntryFn = std::function<void(const DirEntry&)>;
std::expected<void, OsError> list_dir(const Dir& dir, const EntryFn& fn);

// Facts of a path with links followed (what a scan root or an access check needs); a path past
// the system's length limit is reached through its parent folders.
struct PathInfo {
  bool is_dir = false;
  bool is_link = false;  // the path itself is a symbolic link
  int64_t mtime = 0;
  uint64_t size = 0;
};
std::expected<PathInfo, OsError> path_info(const std::string& path);

// File id and hard-link count of a path, links not followed.
struct LinkStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  bool regular = false;  // a regular file itself: no link, folder, FIFO, socket or device
};
std::expected<LinkStat, OsError> link_stat(const std::string& path);

// A regular file opened for reading; anything else (a FIFO, a device, a link) is refused.
class ReadFile {
 public:
  ReadFile() = default;
  explicit ReadFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }
  // Reads up to `len` bytes at `offset`, repeating short reads until the count or the end.
  std::expected<size_t, OsError> read_at(uint64_t offset, void* buf, size_t len) const;
  // Tells the system that the pages read so far will not be wanted again, so that a pass over
  // many files does not push everything else out of the page cache.
  void drop_cache() const;

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
};
std::expected<ReadFile, OsError> open_read(const std::string& path);

// Names of the entries of a folder, for folders whose listing order matters to the caller
// (the saved indexes). Each item carries the entry's size and whether it is a regular file.
struct NamedEntry {
  std::string name;
  bool regular = false;
  uint64_t size = 0;
};
std::expected<std::vector<NamedEntry>, OsError> list_names(const std::string& path);

// Reads an open file from its start to its end, a file that grew since it was opened to its new
// end, in pieces of up to 1 MiB given to `feed` in order (what a whole-file digest needs);
// `feed` answers false to stop there. Answers the bytes read, or the read's error.
struct PiecesRead {
  uint64_t bytes = 0;
  bool stopped = false;  // `feed` asked to stop
};
std::expected<PiecesRead, OsError> read_pieces(const ReadFile& file,
                                               const std::function<bool(std::string_view)>& feed);

// The whole content of a regular file (opened as open_read does).
std::expected<std::string, OsError> read_file(const std::string& path);

// Replaces the file in one step: readers see the old file or the new one, never a mix, and a
// failed write leaves the old file untouched. The bytes go to a temporary file of a name unique
// to this process and call in the same folder, which is synced, closed (the close checked) and
// renamed onto `path`; the folder is synced after. On failure the temporary file is removed.
std::expected<void, OsError> atomic_write(const std::string& path, std::string_view bytes);
// The same for content held in pieces, written one after another.
std::expected<void, OsError> atomic_write(const std::string& path,
                                          const std::vector<std::string_view>& pieces);

// Lets the process hold as many open folders as the system allows.
void raise_open_file_limit();

}  // namespace kv::os
