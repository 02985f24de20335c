#include "core/os/links.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/os/test_fault.h"

namespace kv::os {
namespace {

std::unexpected<OsError> fail_errno() { return std::unexpected(last_error()); }
std::unexpected<OsError> fail_code(int code) { return std::unexpected(os_error(code)); }

}  // namespace

std::optional<std::string> link_text(const std::string& path) {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> junction_target(const std::string& path) {
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return std::nullopt;
  auto text = link_text(path);
  if (!text || text->empty()) return std::nullopt;
  // A link whose target cannot be reached keeps its text: a folder moved to a drive that is not
  // attached is still a moved folder. Only a target that is there and is no folder rules it out.
  // Nothing is mounted on demand to find out.
  struct statx ts {};
  if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &ts) == 0 &&
      (ts.stx_mode & S_IFMT) != S_IFDIR)
    return std::nullopt;
  std::filesystem::path target(*text);
  if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
  // Core paths carry no trailing "/" but on the root itself, so the target compares with the
  // paths of rows and moves.
  std::string out = target.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<void, OsError> make_link(const std::string& link, const std::string& target) {
  if (int e = injected_fault("symlink", link)) return fail_code(e);
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail_errno();
  return {};
}

std::expected<void, OsError> remove_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno();
  if (!S_ISLNK(st.st_mode)) return fail_code(EINVAL);
  if (int e = injected_fault("unlink", path)) return fail_code(e);
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

}  // namespace kv::os
