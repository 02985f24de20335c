// The calls that turn a second copy of a file into another name of the first: what a file
// shares with every name of it (owner, permissions, extended attributes), a new name for an
// existing file, and the removal of a name; the switch itself is os::rename_at. The merge
// reaches both folders by descriptor and acts inside them, so a folder swapped for a link after
// the scan is never followed; a final link is never followed either.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/os/error.h"
#include "core/os/fs.h"

namespace kv::os {

// What a new name of a file would share with every other name of it.
struct FileAccess {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // permission bits, setuid, setgid and sticky
  bool operator==(const FileAccess&) const = default;
};
std::expected<FileAccess, OsError> file_access_of(const ReadFile& file);

// Every extended attribute this process may read (POSIX ACLs are among them), name and value,
// sorted by name.
using ExtendedAttributes = std::vector<std::pair<std::string, std::string>>;
std::expected<ExtendedAttributes, OsError> extended_attributes_of(const ReadFile& file);

// Gives the file at `existing` the further name `new_name`; fails when `new_name` exists.
std::expected<void, OsError> hard_link(const std::string& existing, const std::string& new_name);

// The same inside open folders: `name` of `from` gets the further name `new_name` in `to`.
std::expected<void, OsError> hard_link_at(const Dir& from, const std::string& name, const Dir& to,
                                          const std::string& new_name);
// Removes one name of a file (never a folder) inside the folder.
std::expected<void, OsError> unlink_at(const Dir& dir, const std::string& name);

}  // namespace kv::os
