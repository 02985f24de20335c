// The calls that turn a second copy of a file into another name of the first: who owns a
// file, a new name for an existing file, and the name switch. Paths are exact bytes; a final
// link is never followed.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/os/error.h"

namespace kv::os {

// What a new name of a file would share with every other name of it.
struct FileAccess {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // permission bits, setuid, setgid and sticky
};
std::expected<FileAccess, OsError> file_access_of(const std::string& path);

// Gives the file at `existing` the further name `new_name`; fails when `new_name` exists.
std::expected<void, OsError> hard_link(const std::string& existing, const std::string& new_name);
// Moves `from` onto `to`, replacing what is there in one step.
std::expected<void, OsError> rename_over(const std::string& from, const std::string& to);
// Removes one name of a file (never a folder).
std::expected<void, OsError> unlink_file(const std::string& path);

}  // namespace kv::os
