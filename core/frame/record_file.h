// A record file: one value of the data folder kept in one file, read whole and replaced whole
// (the history, the baskets, the settings, the scan history, the marks, caches). Reading tells a
// missing file from one that cannot be read, so that each store decides, where it reads, what an
// unreadable record means for it.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/os/error.h"

namespace kv {

enum class RecordState : uint8_t { missing, unreadable, read };

struct RecordBytes {
  RecordState state = RecordState::missing;
  std::string bytes;  // read: the whole content
  os::OsError error;  // unreadable: why
};

// Missing when nothing is at the path (or a file stands where one of its folders would be);
// unreadable for any other failure, a link or anything but a regular file at the path included.
RecordBytes load_record(const std::string& path);

// Makes the folder and its parents, then replaces the file in one step (os::atomic_write, which
// syncs the folder after the rename).
std::expected<void, os::OsError> save_record(const std::string& path, std::string_view bytes);

// Whether the bytes of a record read back as the store's value.
using RecordCheck = std::function<bool(std::string_view bytes)>;

// For a store that reads an unusable file as empty but must not lose it (a user's list, a
// setting): before the replacement, a file at the path that cannot be read or that `usable`
// refuses is renamed beside it as "<name>.damaged" (".damaged-2" and on when that is taken), so
// the user's own bytes outlive the save. Fails, replacing nothing, when it cannot be set aside
// or when a folder stands at the path.
std::expected<void, os::OsError> save_record(const std::string& path, std::string_view bytes,
                                             const RecordCheck& usable);

}  // namespace kv
