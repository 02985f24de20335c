/*
 * Path-level operations on files and folders, with failures reported as an OsError, a false or a
 * -1 depending on the method. Renames meet in rename_at, which picks the renameat2 flag, and
 * rename_no_replace adds a fallback above it for file systems that lack the flag. remove_tree
 * hands a whole tree to ItemPlace and remove_whole, while the single-entry removals call the
 * kernel directly. Nothing is kept between calls, so an answer such as that of exists may be out
 * of date when it is used.
 */
#include "core/os/entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/os/fd.h"
#include "core/os/remove.h"
#include "core/os/test_fault.h"

namespace kv::os {
namespace {

std::unexpected<OsError> fail_errno() { return std::unexpected(last_error()); }
std::unexpected<OsError> fail_code(int code) { return std::unexpected(os_error(code)); }

}  // namespace

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".". A trailing
// slash is not stripped, so "/a/b/" gives "/a/b".
std::string parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// A link whose target is gone exists for lstat but not for stat. Failures other than a missing
// entry, such as a parent that may not be searched, also read as false.
bool exists(const std::string& path, bool follow_links) {
  struct stat st {};
  return (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<uint64_t, OsError> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return static_cast<uint64_t>(st.st_size);
}

std::expected<std::vector<std::string>, OsError> entry_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(last_error());
  std::vector<std::string> out;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

int64_t count_entries(const std::string& path) {
  if (injected_fault("list", path)) return -1;
  DIR* d = ::opendir(path.c_str());
  // -1 keeps a folder that cannot be opened apart from an empty one, which gives 0.
  if (!d) return -1;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

bool can_write_into(const std::string& dir) {
  // Adding a name to a folder takes both write and search permission. AT_EACCESS tests the
  // effective ids, which the later file calls use too, instead of the real ones.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::expected<void, OsError> create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

std::expected<void, OsError> rename_no_replace(const std::string& from, const std::string& to,
                                               WithoutNoReplace fallback) {
  if (int e = injected_fault("rename", from)) return fail_code(e);
  auto moved = rename_at(AT_FDCWD, from, AT_FDCWD, to);
  if (moved) return {};
  const int e = moved.error().code;
  // Only the two codes that can mean the flag is not supported lead to the fallback. EEXIST for a
  // taken name goes straight back to the caller.
  if (fallback == WithoutNoReplace::Refuse || (e != EINVAL && e != ENOSYS)) return moved;
  // File systems without the flag: check, then rename (the window is as small as we can make it).
  if (exists(to, true)) return std::unexpected(os_error(EEXIST));
  return rename_at(AT_FDCWD, from, AT_FDCWD, to, AtNewName::Replace);
}

std::expected<void, OsError> rename_at(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to, AtNewName at_new_name) {
  // Replace leaves the flags at 0, a plain rename that overwrites an existing target. Exchange
  // needs both names to exist.
  unsigned flags = 0;
  if (at_new_name == AtNewName::Refuse) flags = RENAME_NOREPLACE;
  if (at_new_name == AtNewName::Exchange) flags = RENAME_EXCHANGE;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) != 0) return fail_errno();
  return {};
}

// Permission refusals count too, so true does not prove that another program holds the file.
bool is_in_use_error(const OsError& e) {
  return e.code == EBUSY || e.code == ETXTBSY || e.code == EACCES || e.code == EPERM;
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (int e = injected_fault("unlink", path)) return fail_code(e);
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

std::expected<void, OsError> remove_empty_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail_errno();
  return {};
}

void grant_owner_access(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Adds just the owner's bits and keeps the rest: 0055 becomes 0755. Folders of another user are
  // left alone.
  if ((st.st_mode & S_IRWXU) == S_IRWXU || st.st_uid != ::geteuid()) return;
  ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
}

std::expected<void, OsError> remove_tree(const std::string& path) {
  // The folder that holds the item is the root the caller trusts.
  auto place = ItemPlace::reach(parent_of(path), path);
  // An item that is already gone counts as removed, so a repeated call succeeds.
  if (!place)
    return place.error().code == ENOENT ? std::expected<void, OsError>{}
                                        : std::unexpected(place.error());
  return remove_whole(*place);
}

std::expected<void, OsError> sync_file_system(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail_errno();
  if (::syncfs(fd.get()) != 0) return fail_errno();
  return {};
}

std::expected<void, OsError> flush_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail_errno();
  // A read-only descriptor is enough for fsync and can also be had for a folder, where the sync
  // covers the names in it.
  if (::fsync(fd.get()) != 0) return fail_errno();
  return {};
}

}  // namespace kv::os
