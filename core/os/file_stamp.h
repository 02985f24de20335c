// What tells one file from another and whether it changed: identity, link count and the stamp
// of size and change times. Content digests are cached against it, so a file rewritten in place,
// moved over, or swapped for another is hashed anew.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/os/error.h"
#include "core/os/fs.h"

namespace kv::os {

// `alloc` is the space the file takes on disk, which holes do not count; `mode` holds its type
// and permission bits (0 in a stamp stored without them).
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 1;
  uint64_t size = 0;
  uint64_t alloc = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t mode = 0;
  bool regular = false;  // a plain file: links, folders, FIFOs, sockets and devices are not
  bool operator==(const FileStamp&) const = default;
};

// What a "has it changed" comparison lets differ. Identity (device and inode), size and
// modification time must always match.
struct MayDiffer {
  // Making or removing another name of the file moves its link count and change time; a content
  // stamp does not care how many names the bytes have.
  bool link_count = false;
  // Attributes or names changed, never the bytes.
  bool change_time = false;
  // The type bits, for stamps stored without them.
  bool kind = false;
};
// What a content digest is cached against: the same bytes, under any number of names.
inline constexpr MayDiffer kContentStamp{.link_count = true, .kind = true};

// Whether `now` is still the file that `then` stamped, with only what `may` allows differing.
inline bool unchanged(const FileStamp& then, const FileStamp& now, MayDiffer may = {}) {
  constexpr uint32_t kType = 0170000;
  return now.dev == then.dev && now.ino == then.ino && now.size == then.size &&
         now.mtime_ns == then.mtime_ns && (may.kind || (now.mode & kType) == (then.mode & kType)) &&
         (may.change_time || now.ctime_ns == then.ctime_ns) &&
         (may.link_count || now.nlink == then.nlink);
}

// The stamp of a path, a final link not followed and nothing mounted on demand.
std::expected<FileStamp, OsError> stamp_of(const std::string& path);

struct StampedFile {
  ReadFile file;
  FileStamp stamp;
};
// Opens a regular file for reading as open_read does and stamps the open file itself, so the
// stamp belongs to the bytes read. `sequential` tells the system a whole-file read follows.
std::expected<StampedFile, OsError> open_stamped(const std::string& path, bool sequential);

// The same two for the entry `name` of an open folder, a link as `name` never followed.
std::expected<FileStamp, OsError> stamp_at(const Dir& dir, const std::string& name);
std::expected<StampedFile, OsError> open_stamped_at(const Dir& dir, const std::string& name,
                                                    bool sequential);

// The stamp of a path as a tree listing gives it (core/os/tree_list.h): no final link
// followed, and a size for regular files only.
std::expected<FileStamp, OsError> entry_stamp(const std::string& path);

}  // namespace kv::os
