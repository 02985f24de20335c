// The file system's own compression of folders and files, and the space a file takes on
// disk. On Linux only btrfs compresses; everywhere else `can_compress` is false and nothing
// is switched, because a flag that other file systems accept but ignore would report success
// for a change that never happens. A Windows build puts NTFS compression behind the same calls.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/os/error.h"
#include "core/os/fs.h"

namespace kv::os {

// Whether the file system holding the path compresses on request.
bool can_compress(const std::string& path);

// Compression of the folder or file `name` inside the open folder `dir`, on or off, a link as
// `name` never followed. A folder only gets the setting, which new files inside it inherit; a
// file also has its data stored afresh the new way. The kernel does that rewrite itself, under
// its own locks, so a program writing to the file meanwhile loses nothing; only data extents
// are rewritten, so holes stay holes. The file's bytes and times are left as they were. A file
// that another program keeps writing may keep some compressed data: then EBUSY.
std::expected<void, OsError> set_compression_at(const Dir& dir, const std::string& name, bool on);

// Bytes the file takes on disk, 0 when it cannot be read. As root on btrfs these are the
// bytes of the file's extents as stored (compressed), each extent once, data not yet written
// back (a rewrite started by set_compression_at among it) put on disk first; otherwise the
// allocation the system reports, which on btrfs does not show compression.
uint64_t allocated_size(const std::string& path);

// True when the file system reports the folder as compressed (Linux: btrfs compression, or
// the NTFS compressed attribute through ntfs-3g). Never fails: a folder that cannot be read
// gives false.
bool folder_is_compressed(const std::string& path);

}  // namespace kv::os
