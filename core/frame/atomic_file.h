// Replacing a file in one step: readers see the old file or the new one, never a mix, and a
// failed write leaves the old file untouched.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/os/error.h"

namespace kv {

// Writes the bytes to a temporary file of a name unique to this process and call, in the
// same folder, syncs and closes it (checking the close), renames it onto `path` and syncs
// the folder. On failure the temporary file is removed and `path` is unchanged.
std::expected<void, os::OsError> atomic_write(const std::string& path, std::string_view bytes);

}  // namespace kv
