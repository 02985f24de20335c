// Whether a path may be deleted, and why not. Every deleting, moving or compressing feature
// asks here first. The places come from the environment and the system's mount and swap
// tables, all read through `ProtectEnv` so that tests can stand in for them; a Windows build
// reads its environment variables under the Windows path style.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/path_style.h"

namespace kv::remove {

struct ProtectEnv {
  std::function<std::optional<std::string>(const char* name)> env;
  std::vector<std::string> mount_points;  // every mount point of the mount table
  std::vector<std::string> swap_files;    // active swap files
  std::string self_dir;                   // the folder of the running program
  // Whether a path exists (links followed); called with the path's own bytes.
  std::function<bool(const std::string& path)> exists;
};
// The running system's facts.
ProtectEnv system_protect_env();

// The protected places, built right before a test and dropped after it.
struct ProtectedRoots {
  PathStyle style;
  std::vector<std::string> drives;        // roots of whole drives (Linux: mount points)
  std::vector<std::string> trash;         // trash folders, at or inside
  std::vector<std::string> av;            // antivirus folders, at or inside
  std::vector<std::string> windows;       // system folders, at or inside
  std::vector<std::string> temp_exempt;   // folders strictly inside which the system rule yields
  std::vector<std::string> programs;      // installed programs, at or inside
  std::vector<std::string> self;          // the program's own folder
  std::vector<std::string> profiles;      // holders of user folders: themselves and children
  std::vector<std::string> accounts;      // user folders themselves (equal only)
  std::vector<std::string> program_data;  // warn only
  std::vector<std::string> temp;          // strictly inside these, program data does not warn
  std::vector<std::string> mount_points;  // Linux: where lost+found is the system's
  // Linux: folders that hold the mount points of other drives, blocked themselves only.
  std::vector<std::string> mount_holders;
};
ProtectedRoots protected_roots(const ProtectEnv& env, const PathStyle& style = kNativeStyle);

// The catalogue key of the first rule that protects the path, and whether it only warns.
struct ProtectionHit {
  std::string key;
  bool warn_only = false;
  std::string mount;  // "block.mountInside": the mount point found below the path
};
std::optional<ProtectionHit> protection_hit(std::string_view path, const ProtectedRoots& roots,
                                            const ProtectEnv& env);

// The same with the reason translated.
struct Protection {
  std::string reason;
  bool warn_only = false;
};
std::optional<Protection> protection_reason(std::string_view path, const ProtectedRoots& roots,
                                            const ProtectEnv& env);

// The protection form under the Windows style: "/" read as "\", lower case, "\\?\" dropped,
// trailing backslashes removed. Under the POSIX style: trailing slashes removed ("/" stays).
std::string protection_form(std::string_view path, const PathStyle& style);

// Bit 1: an installed program's own folder or inside one; bit 2: inside a Python package
// folder. Names are compared in lower case.
uint8_t install_flags_of_component(std::string_view grandparent, std::string_view parent,
                                   std::string_view name);
uint8_t install_flags_of_path(std::string_view path, const PathStyle& style = kNativeStyle);
// "block.installed", "block.noProject" or none, for a path with a node_modules component.
std::optional<std::string> installed_block_reason(
    std::string_view path, const std::function<bool(const std::string&)>& exists,
    const PathStyle& style = kNativeStyle);

}  // namespace kv::remove
