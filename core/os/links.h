// Symbolic links: reading their text, where a folder link points, making and removing them.
// Every call takes the exact path bytes and never follows the final link.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/os/error.h"

namespace kv::os {

// The target text of a symbolic link; none when the path is no link.
std::optional<std::string> link_text(const std::string& path);

// The absolute target of a link to a folder (Linux: a symbolic link's text, made absolute
// against the link's folder, unless the link reaches something that is not a folder); none for
// anything else. A link whose target cannot be reached keeps its text. Never fails: an item
// that cannot be read gives none.
std::optional<std::string> junction_target(const std::string& path);

bool is_link(const std::string& path);
// A symbolic link at `link` naming `target` as given.
std::expected<void, OsError> make_link(const std::string& link, const std::string& target);
// Removes the link at the path; anything that is not a link is refused and left alone.
std::expected<void, OsError> remove_link(const std::string& path);

}  // namespace kv::os
