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

struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 1;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool regular = false;  // a plain file: links, folders, FIFOs, sockets and devices are not

  bool same_content_stamp(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};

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

// The target text of a symbolic link; none when the path is no link.
std::optional<std::string> link_text(const std::string& path);

}  // namespace kv::os
