/*
 * Walks a folder tree without recursion and reports what it meets through the visitor's callbacks.
 * Walk::list reads one open folder, hands its entries to the visitor and passes the folders to be
 * entered to the caller, which stores them for later. walk_depth stores them on a stack of open
 * folders, walk_breadth in a queue of folders to be reopened. Both share the Walk object's folder
 * numbering and its stop flag, which they test before taking the next folder. list_tree uses the
 * walk to gather a complete list or the first failure.
 */
#include "core/os/tree_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>

#include "core/os/linux/dirents.h"
#include "core/os/linux/stat_stamp.h"

namespace kv::os {
namespace {

constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_SIZE |
                           STATX_BLOCKS | STATX_MTIME | STATX_CTIME;

// The stamp as entry_stamp gives it: only a regular file's size counts.
FileStamp listed_stamp(const struct statx& sx) {
  FileStamp s = stamp_from_statx(sx);
  if (!s.regular) s.size = 0;
  return s;
}

// A folder met in its parent's listing and entered.
struct Pending {
  uint32_t id = 0;
  std::string name;
  std::string rel;
  // Identity seen in the listing; open_listed compares it with what it opened.
  uint64_t dev = 0, ino = 0;
};

// Holds references to the visitor and the options, so both must outlive it. One read buffer serves
// all listings, so `enter` may only store a folder: listing it on the spot would overwrite the
// records still being read.
class Walk {
 public:
  // Allocated as 64-bit words so that the directory records read into it are aligned.
  Walk(const TreeVisitor& v, const TreeOptions& o) : v_(v), o_(o), buf_(new uint64_t[kBuf / 8]) {}

  bool stopped() const { return stopped_; }

  // Asks the visitor whether to list a folder; false when it is to be passed over.
  bool may_list(uint32_t id, std::string_view rel) {
    // Without a folder callback all folders are listed. A false result covers both a skip and a
    // stop, so callers go on to their loop condition, which tests stopped().
    if (!v_.folder) return true;
    const TreeStep s = v_.folder(id, rel);
    if (s == TreeStep::Stop) stopped_ = true;
    return s == TreeStep::Go;
  }

  void fail(TreeFailure::What what, std::string_view rel, std::string_view name, uint32_t id,
            OsError error, bool* rest_skipped = nullptr) {
    // With no failure callback the error is dropped and the walk goes on; `rest_skipped` then
    // keeps the value the caller gave it.
    if (!v_.failed) return;
    const TreeStep s = v_.failed(TreeFailure{what, rel, name, id, std::move(error)});
    if (s == TreeStep::Stop) stopped_ = true;
    if (rest_skipped) *rest_skipped = s != TreeStep::Go;
  }

  // Lists the open folder `fd` (number `id`, on device `dev`), handing each folder the visitor
  // enters to `enter`.
  template <class Enter>
  void list(int fd, uint32_t id, const std::string& rel, uint64_t dev, Enter&& enter) {
    char* buf = reinterpret_cast<char*>(buf_.get());
    const bool read = for_each_dirent(
        fd, buf, kBuf, [&](const char* nm, uint64_t ino, unsigned char type) -> bool {
          const std::string_view name(nm);
          // The path is built in a reused string, and the name points into the read buffer, so
          // both views in the entry last only for the callback. A visitor that keeps them must
          // copy them, as list_tree does.
          rel_.assign(rel);
          if (!rel_.empty()) rel_.push_back('/');
          rel_.append(name);
          TreeEntry e;
          e.rel = rel_;
          e.name = name;
          e.folder = id;
          e.dirfd = fd;
          // The number this entry gets if it is entered. It is used up only on entering: if the
          // visitor declines the folder offered as 1, the next one is offered as 1 again.
          e.as_folder = next_id_;
          // The type in the directory record spares a statx call for plain entries. Folders are
          // still looked at, because their device and inode are needed later, and so are entries
          // whose type the file system does not tell.
          if (!o_.look_at_all && type != DT_DIR && type != DT_UNKNOWN) {
            e.looked = false;
            e.kind = type == DT_REG   ? TreeKind::File
                     : type == DT_LNK ? TreeKind::Link
                                      : TreeKind::Special;
            e.stamp.ino = ino;
          } else {
            struct statx sx {};
            // Describes a link itself, not its target, and does not set off an automount just by
            // listing it.
            if (::statx(fd, nm, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &sx) != 0) {
              bool rest_skipped = false;
              fail(TreeFailure::Look, rel_, name, id, last_error(), &rest_skipped);
              return !rest_skipped;
            }
            e.stamp = listed_stamp(sx);
            e.bytes = sx.stx_size;
            const mode_t t = sx.stx_mode & S_IFMT;
            if (t == S_IFDIR) {
              // The mask tells whether the kernel reports the attribute at all. The attribute
              // catches a bind mount from the same file system, whose device number equals the
              // parent's; the device comparison covers kernels without it.
              const bool mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                                      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
              e.kind = mount_root || e.stamp.dev != dev ? TreeKind::Mount : TreeKind::Dir;
            } else if (t == S_IFLNK) {
              e.kind = TreeKind::Link;
            } else if (t == S_IFREG) {
              e.kind = TreeKind::File;
            } else {
              e.kind = TreeKind::Special;
            }
          }
          const TreeStep s = v_.entry ? v_.entry(e) : TreeStep::Go;
          if (s == TreeStep::Stop) {
            stopped_ = true;
            return false;
          }
          // A mount has its own kind and so is never entered, whatever the visitor answers.
          if (s == TreeStep::Go && e.looked && e.kind == TreeKind::Dir)
            enter(Pending{next_id_++, std::string(name), rel_, e.stamp.dev, e.stamp.ino});
          return true;
        });
    // After a stop neither callback runs. Otherwise `done` follows even a failed read, so a
    // visitor can close its account of the folder.
    if (!read && !stopped_) fail(TreeFailure::Read, rel, {}, id, last_error());
    if (!stopped_ && v_.done) v_.done(id);
  }

 private:
  static constexpr size_t kBuf = 64 * 1024;
  const TreeVisitor& v_;
  const TreeOptions& o_;
  std::unique_ptr<uint64_t[]> buf_;
  std::string rel_;
  uint32_t next_id_ = 1;
  bool stopped_ = false;
};

// Opens a folder its parent's listing saw, relative to the parent, as that very folder.
std::expected<UniqueFd, OsError> open_listed(int parent, const Pending& p) {
  // The flags refuse a link or a non-folder put in the folder's place since the listing. Another
  // real folder under the same name passes them, so device and inode are compared afterwards and a
  // mismatch gives ESTALE.
  UniqueFd fd(retry_eintr([&] {
    return ::openat(parent, p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.valid()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (st.st_dev != p.dev || st.st_ino != p.ino) return std::unexpected(os_error(ESTALE));
  return fd;
}

void walk_depth(const Dir& root, Walk& w, bool last_first) {
  struct Frame {
    UniqueFd owned;
    int fd = -1;
    std::deque<Pending> subs;
  };
  std::vector<Frame> stack;
  // The root's descriptor is borrowed: `owned` stays empty, so popping this frame does not close
  // it. Deeper frames own theirs and must stay open while their subfolders wait, since those are
  // opened relative to them.
  stack.push_back(Frame{UniqueFd(), root.fd(), {}});
  if (!w.may_list(0, "")) return;
  w.list(root.fd(), 0, "", root.dev(),
         [&](Pending p) { stack.back().subs.push_back(std::move(p)); });
  // The listing of a folder ends before any of its folders is opened: one descriptor per level
  // of depth, not two.
  while (!stack.empty() && !w.stopped()) {
    Frame& top = stack.back();
    if (top.subs.empty()) {
      stack.pop_back();
      continue;
    }
    Pending p;
    // For a listing of a, b, c, last-first enters c and all below it before b. The numbers still
    // follow the listing: a is 1, b is 2, c is 3.
    if (last_first) {
      p = std::move(top.subs.back());
      top.subs.pop_back();
    } else {
      p = std::move(top.subs.front());
      top.subs.pop_front();
    }
    if (!w.may_list(p.id, p.rel)) continue;
    auto fd = open_listed(top.fd, p);
    if (!fd) {
      w.fail(TreeFailure::Open, p.rel, {}, p.id, fd.error());
      continue;
    }
    const int raw = fd->get();
    // May move the stack's storage, so `top` must not be used from here on. The frame goes in
    // before the listing because the callback adds to stack.back().
    stack.push_back(Frame{std::move(*fd), raw, {}});
    w.list(raw, p.id, p.rel, p.dev, [&](Pending c) { stack.back().subs.push_back(std::move(c)); });
  }
}

void walk_breadth(const Dir& root, Walk& w, const TreeOptions& o) {
  std::deque<Pending> queue;
  auto enter = [&](Pending p) { queue.push_back(std::move(p)); };
  if (!w.may_list(0, "")) return;
  w.list(root.fd(), 0, "", root.dev(), enter);
  while (!queue.empty() && !w.stopped()) {
    Pending p = std::move(queue.front());
    queue.pop_front();
    if (!w.may_list(p.id, p.rel)) continue;
    // No parent stays open in this order, so the caller has to supply a way to reopen a folder.
    // Without one, each folder below the root is reported as an open failure with EINVAL.
    auto fd = o.reopen ? o.reopen(p.id, p.rel, p.dev, p.ino)
                       : std::expected<UniqueFd, OsError>(std::unexpected(os_error(EINVAL)));
    if (!fd) {
      w.fail(TreeFailure::Open, p.rel, {}, p.id, fd.error());
      continue;
    }
    w.list(fd->get(), p.id, p.rel, p.dev, enter);
  }
}

}  // namespace

void walk_tree(const Dir& root, const TreeVisitor& visit, const TreeOptions& options) {
  Walk w(visit, options);
  if (options.order == TreeOrder::Breadth)
    walk_breadth(root, w, options);
  else
    walk_depth(root, w, options.order == TreeOrder::DepthLastFirst);
}

std::expected<std::vector<TreeItem>, TreeFault> list_tree(const std::string& root) {
  auto dir = open_dir(root);
  if (!dir) return std::unexpected(TreeFault{true, root, dir.error()});
  std::vector<TreeItem> out;
  std::optional<TreeFault> fault;
  TreeVisitor v;
  v.entry = [&](const TreeEntry& e) {
    out.push_back(TreeItem{std::string(e.rel), e.kind, e.stamp});
    return TreeStep::Go;
  };
  // The first failure ends the walk and the entries gathered so far are dropped, so a returned
  // list has no gaps from errors. The fault's flag is true when a folder could not be opened,
  // false for a failed look or read.
  v.failed = [&](const TreeFailure& f) {
    const std::string path = f.rel.empty() ? root : root + "/" + std::string(f.rel);
    fault = TreeFault{f.what == TreeFailure::Open, path, f.error};
    return TreeStep::Stop;
  };
  walk_tree(*dir, v, {.order = TreeOrder::DepthLastFirst});
  if (fault) return std::unexpected(std::move(*fault));
  return out;
}

}  // namespace kv::os
