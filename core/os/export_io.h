// What exports need of the file system beyond the atomic write: folders, free space, and how a
// failed write is told to the user.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/os/error.h"

namespace kv::os {

// Creates the folder and every missing one above it.
std::expected<void, OsError> make_dirs(const std::string& path);
// Bytes available to this user on the volume that holds `folder`.
std::optional<uint64_t> free_space_of(const std::string& folder);

enum class WriteFailure : uint8_t { NoDir, Denied, Busy, Full, Other };
WriteFailure classify_write_error(int code);
// The error a full disk gives, for the disk-full test hook.
OsError disk_full_error();

}  // namespace kv::os
