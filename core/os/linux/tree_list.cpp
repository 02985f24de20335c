#include "core/os/tree_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/os/linux/stat_stamp.h"

namespace kv::os {

std::expected<std::vector<TreeItem>, TreeFault> list_tree(const std::string& root) {
  std::vector<TreeItem> out;
  struct stat rs {};
  if (::lstat(root.c_str(), &rs) != 0) return std::unexpected(TreeFault{true, root, last_error()});
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(TreeFault{true, dir, last_error()});
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          auto err = last_error();
          ::closedir(d);
          return std::unexpected(TreeFault{false, dir, err});
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      TreeItem item;
      item.rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        auto err = last_error();
        ::closedir(d);
        return std::unexpected(TreeFault{false, root + "/" + item.rel, err});
      }
      item.stamp = stamp_from_stat(st);
      if (S_ISLNK(st.st_mode))
        item.kind = TreeKind::Link;
      else if (S_ISDIR(st.st_mode))
        item.kind = st.st_dev != rs.st_dev ? TreeKind::Mount : TreeKind::Dir;
      else if (S_ISREG(st.st_mode))
        item.kind = TreeKind::File;
      else
        item.kind = TreeKind::Special;
      if (item.kind == TreeKind::Dir) stack.push_back(item.rel);
      out.push_back(std::move(item));
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace kv::os
