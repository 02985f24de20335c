// The record of a trashed item (`info/<name>.trashinfo`): its text as it is written and read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::os::trash {

inline constexpr std::string_view kInfoExt = ".trashinfo";

// The item's name in `files/` that a record's name stands for; none for a name that is no
// record.
std::optional<std::string> item_of_record(std::string_view info_name);

// The text of the record of the item at `path` (absolute), deleted now. A trash at a file
// system's top folder (`topdir` not empty) records the paths below that folder relative to it.
std::string record_text(const std::string& path, const std::string& topdir);

struct Record {
  std::string original_path;  // absolute
  int64_t deleted_at = 0;     // Unix seconds, 0 when the date cannot be read
};
// What a record's text says; none when it holds no usable path (a relative one only counts in
// a trash at a top folder, against which it is read).
std::optional<Record> parse_record(std::string_view text, const std::string& topdir);

}  // namespace kv::os::trash
