// What a row shows of an item beyond the index: where a folder link points, and whether the
// file system compresses a folder. Both take the exact path bytes and never fail: an item
// that cannot be read gives none or false.
#pragma once
#include <optional>
#include <string>

namespace kv::os {

// The absolute target of a link to a folder (Linux: a symbolic link's text, made absolute
// against the link's folder, unless the link reaches something that is not a folder); none for
// anything else. A link whose target cannot be reached keeps its text.
std::optional<std::string> junction_target(const std::string& path);

// True when the file system reports the folder as compressed (Linux: btrfs compression, or
// the NTFS compressed attribute through ntfs-3g).
bool folder_is_compressed(const std::string& path);

}  // namespace kv::os
