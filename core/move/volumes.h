// Small file-system helpers of the folder move: the link left at a moved folder's old place,
// the free space and the volume of a path, the entries of a folder, and the temporary names
// beside a folder. None of them keeps state or writes a log line.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/os/error.h"

namespace kv::move {

// Creates a link at `link` (which must not exist; its parent must) to the target made
// absolute against the current folder, lexically, so the link keeps working wherever it is
// read from.
std::expected<void, os::OsError> make_junction(const std::string& link, const std::string& target);
// The absolute target of a link to a folder; none for anything else.
std::optional<std::string> junction_target(const std::string& path);
// Free bytes for this user on the volume of the path or, when it does not exist, of its
// nearest existing ancestor; the first existing ancestor decides.
std::optional<uint64_t> free_space_of(const std::string& path);
// The mount point (letter form) of the volume that holds the path or its nearest existing
// ancestor; none for a relative path.
std::optional<std::string> volume_root_of(const std::string& path);
// Whether two paths (or their nearest existing ancestors) lie on one volume.
bool same_volume(const std::string& a, const std::string& b);
// Entries of a folder; -1 when it cannot be listed.
int64_t count_entries(const std::string& folder);
// The folder that holds the path ("/" for a folder at the root, "." for a bare name).
std::string parent_folder(const std::string& path);
// The path's bytes with the suffix appended, no separator inserted.
std::string path_with_suffix(std::string_view path, std::string_view suffix);
// A name beside `path` for a run's own staging: the suffix and a random tag ("Data.kvq-partial-
// 3f9a0c1e"), so that what lies at another run's staging name is never taken for this run's.
// The caller creates it exclusively and tries another when it exists.
std::string staging_path(std::string_view path, std::string_view suffix);
// The nearest existing path at or above `path` (links followed), or none.
std::optional<std::string> nearest_existing(const std::string& path);

}  // namespace kv::move
