// The file system's own compression of folders and files, and the space a file takes on
// disk. On Linux only btrfs compresses; everywhere else `can_compress` is false and nothing
// is switched, because a flag that other file systems accept but ignore would report success
// for a change that never happens. A Windows build puts NTFS compression behind the same calls.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/os/error.h"

namespace kv::os {

// Whether the file system holding the path compresses on request.
bool can_compress(const std::string& path);

// Compression of one folder or file on or off. A folder only gets the setting, which new
// files inside it inherit; a file is also rewritten, so that its data is stored the new way.
// The file's bytes and times are left as they were.
std::expected<void, OsError> set_compression(const std::string& path, bool on);

// Bytes the file takes on disk, 0 when it cannot be read. As root on btrfs these are the
// bytes of the file's extents as stored (compressed), each extent once; otherwise the
// allocation the system reports, which on btrfs does not show compression.
uint64_t allocated_size(const std::string& path);

}  // namespace kv::os
