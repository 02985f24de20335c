// The check that a scan root can be read, made on its own thread so that a dead network mount
// never holds up the command: the caller waits a limited time and then answers anyway.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/os/error.h"

namespace kv {

// Nothing when the folder can be listed, else one translated message that says what to do.
std::expected<void, std::string> check_folder_access(const std::string& path, uint64_t seconds);

// A path in the Windows share forms ("\\server\share", "\\?\UNC\server\share"); never true
// for a Linux path. "/" is read as "\".
bool is_unc_path(std::string_view path);
// Server and share of a share path; none for other paths.
std::optional<std::pair<std::string, std::string>> unc_server_share(std::string_view path);
// Server and share of the network mount that holds a Linux path, read from the mount's source
// ("//srv/share" or "srv:/export"); none for local mounts.
std::optional<std::pair<std::string, std::string>> mount_server_share(const std::string& path);

// The message for a failed access, from the system's error code.
std::string access_error_message(const std::string& path, const os::OsError& error);

// The seconds the check may take: longer for network paths.
uint64_t access_timeout_seconds(const std::string& path);

// Tests only: replaces the probe the check thread runs (its answer: 0 a listable folder,
// -1 not a folder, -2 a symbolic link, else an errno value). An empty function restores the
// real probe.
void set_access_probe(std::function<int(const std::string& path)> probe);

}  // namespace kv
