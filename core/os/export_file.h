// Writing the file the user chose for an export, and how a failed write is told to the user.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/error.h"

namespace kv::os {

struct ExportWriteError {
  bool not_file = false;  // something that is no regular file is at the path; it was left alone
  OsError error;          // otherwise the system's failure
};

// Writes the export at an absolute path in one step, as atomic_write does, but replaces only a
// regular file: a FIFO, a device, a folder or a socket there is refused untouched (the test does
// not follow a link). A link is followed to the regular file it names, which is replaced beside
// itself so that the link stays; a replaced file keeps its mode and owner (when its owner cannot
// be kept, nothing is written). Every step is taken relative to the target's folder, and the
// entry that is swapped out must still be the file that was checked.
std::expected<void, ExportWriteError> write_export_target(
    const std::string& path, const std::vector<std::string_view>& pieces);

enum class WriteFailure : uint8_t { NoDir, Denied, Busy, Full, Other };
WriteFailure classify_write_error(int code);
// The error a full disk gives, for the disk-full test hook.
OsError disk_full_error();

}  // namespace kv::os
