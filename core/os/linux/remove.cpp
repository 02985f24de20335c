/*
 * Inspects and deletes single items and whole trees through an open folder and a name, rather than
 * by full path, so that each step acts in the folder that was reached. split turns a root and a
 * path into a holding folder and a last name; ItemPlace opens that folder for one item,
 * ItemReacher keeps such folders for many. RemovalTree::list records the tree, remove_file then
 * takes the files, and remove_folders comes after it because a folder must be empty to go. The run
 * token at the end ties a process to its boot and start time, so that a later run can tell whether
 * it still lives.
 */
#include "core/os/remove.h"

#include "core/os/linux/stat_stamp.h"
#include "core/os/test_fault.h"
#include "core/os/tree_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace kv::os {
namespace {

constexpr unsigned kMask = STATX_TYPE | STATX_INO | STATX_NLINK | STATX_SIZE | STATX_BLOCKS;

// Looks at the entry itself, not at what a link points to. The error is a bare errno, which
// callers compare or wrap as they need.
std::expected<EntryFacts, int> stat_at(int dirfd, const char* name) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &sx) != 0)
    return std::unexpected(errno);
  EntryFacts f;
  const mode_t type = sx.stx_mode & S_IFMT;
  f.dir = type == S_IFDIR;
  // The attribute means something only if the mask says it was reported; without it,
  // ItemPlace::look still compares device numbers.
  f.foreign = f.dir && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
              (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  f.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  f.ino = sx.stx_ino;
  f.nlink = sx.stx_nlink;
  f.size = type == S_IFREG || type == S_IFLNK ? sx.stx_size : 0;
  // Blocks are counted in units of 512 bytes whatever the file system uses: 8 blocks are 4096
  // bytes.
  f.alloc = type == S_IFREG || type == S_IFLNK ? sx.stx_blocks * 512 : 0;
  return f;
}

// Opens `rel` below `basefd` with no link followed, no mount crossed and no way out.
int open_beneath(int basefd, const std::string& rel) {
  struct open_how how {};
  // No O_NOFOLLOW: a link as the last component must fail as a link (ELOOP), not as "not a
  // folder", which would read as the item being gone.
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  long fd;
  // openat2 gives EAGAIN when a rename or mount change elsewhere kept the kernel from proving that
  // the path stays beneath; trying again is the documented answer.
  do fd = ::syscall(SYS_openat2, basefd, rel.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

// Device and inode together identify a folder; a replacement under the same name normally differs
// in them.
bool same_folder(int fd, uint64_t dev, uint64_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

namespace {

// Where an item lies relative to its root: the folder that holds it (`parent_rel` below the
// root, "." for the root itself; or, for the root as the item, the root's own parent by its
// absolute path) and its name.
struct Split {
  bool is_root = false;
  std::string parent;  // below the root, or absolute when is_root
  std::string name;
};

// Works on the text alone. With root "/data", the path "/data/a/b" gives parent "a" and name "b",
// "/data/x" gives "." and "x", and "/database" is refused because no slash follows the root.
std::expected<Split, OsError> split(const std::string& root, const std::string& path) {
  auto bad = [] { return std::unexpected(os_error(EINVAL)); };
  if (root.empty() || root[0] != '/' || path.empty() || path[0] != '/') return bad();
  Split sp;
  if (path == root) {
    // The file system's root has no parent folder to remove it from.
    if (root == "/") return bad();
    auto slash = root.find_last_of('/');
    sp.is_root = true;
    sp.parent = slash == 0 ? std::string("/") : root.substr(0, slash);
    sp.name = root.substr(slash + 1);
    return sp;
  }
  const bool below = root == "/"
                         ? path.size() > 1
                         : path.size() > root.size() + 1 &&
                               path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
  if (!below || path.back() == '/') return bad();
  std::string rel = root == "/" ? path.substr(1) : path.substr(root.size() + 1);
  auto slash = rel.find_last_of('/');
  sp.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  sp.parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  // These names mean the folder itself or the one above it, not an entry to delete.
  if (sp.name == "." || sp.name == "..") return bad();
  return sp;
}

// Opens the folder that holds the item; `root_dir` is the root, opened by the caller.
std::expected<Dir, OsError> open_parent(const Split& sp, const Dir& root_dir) {
  // The scan root itself: its parent is opened as the user named it.
  if (sp.is_root) return open_dir(sp.parent);
  // The duplicate gives the result a descriptor of its own, apart from the caller's root_dir.
  int fd = sp.parent == "." ? ::fcntl(root_dir.fd(), F_DUPFD_CLOEXEC, 0)
                            : open_beneath(root_dir.fd(), sp.parent);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    OsError e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return Dir(fd, st.st_dev);
}

// ENOTDIR counts as gone too: when something on the way is no longer a folder, nothing can lie
// below it.
bool gone_error(int e) { return e == ENOENT || e == ENOTDIR; }

}  // namespace

std::expected<ItemPlace, OsError> ItemPlace::reach(const std::string& root,
                                                   const std::string& path) {
  auto sp = split(root, path);
  if (!sp) return std::unexpected(sp.error());
  Dir root_dir;
  // When the item is the root, its parent is opened by absolute path and root_dir stays unused.
  if (!sp->is_root) {
    auto d = open_dir(root);
    if (!d) return std::unexpected(d.error());
    root_dir = std::move(*d);
  }
  auto parent = open_parent(*sp, root_dir);
  if (!parent) return std::unexpected(parent.error());
  ItemPlace p;
  p.path_ = path;
  p.parent_ = std::move(*parent);
  p.name_ = std::move(sp->name);
  return p;
}

// Keeps opened folders between calls, so items sharing a folder cost one opening. Failures are
// kept as well, and a folder that could not be opened is not tried again by the same reacher.
struct ItemReacher::Impl {
  std::string root;
  // Empty until the first item below the root asks for it.
  std::optional<std::expected<Dir, OsError>> root_dir;
  std::map<std::string, std::expected<Dir, OsError>> parents;
};

ItemReacher::ItemReacher(std::string root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
}
ItemReacher::~ItemReacher() = default;

std::expected<ItemReacher::Reached, OsError> ItemReacher::reach(const std::string& path) {
  Impl& im = *impl_;
  auto sp = split(im.root, path);
  if (!sp) return std::unexpected(sp.error());
  // The prefix keeps the two kinds of parent apart: for root "/data", the root itself gives "//",
  // while "/data/a/b" gives "r/a".
  const std::string key = (sp->is_root ? "/" : "r/") + sp->parent;
  auto it = im.parents.find(key);
  if (it == im.parents.end()) {
    if (!sp->is_root && !im.root_dir) im.root_dir = open_dir(im.root);
    std::expected<Dir, OsError> parent = std::unexpected(os_error(EBADF));
    if (sp->is_root)
      parent = open_parent(*sp, Dir());
    else if (*im.root_dir)
      parent = open_parent(*sp, **im.root_dir);
    else
      parent = std::unexpected(im.root_dir->error());
    it = im.parents.emplace(key, std::move(parent)).first;
  }
  if (!it->second) return std::unexpected(it->second.error());
  // The pointer leads into the map, whose nodes stay put when others are added, so it holds for as
  // long as the reacher lives.
  return Reached{&*it->second, std::move(sp->name)};
}

// True only on evidence of absence. Other errors, such as a refused permission, answer false, so
// an unreadable item is not reported as removed.
bool ItemReacher::gone(const std::string& path) {
  auto r = reach(path);
  if (!r) return gone_error(r.error().code);
  if (int f = injected_fault("stat", path)) return gone_error(f);
  auto e = stat_at(r->parent->fd(), r->name.c_str());
  return !e && gone_error(e.error());
}

std::expected<EntryFacts, int> ItemPlace::look() const {
  if (int f = injected_fault("stat", path_)) return std::unexpected(f);
  auto f = stat_at(parent_.fd(), name_.c_str());
  // Another file system mounted at the item is never removed.
  if (f && f->dir && f->dev != parent_.dev()) f->foreign = true;
  return f;
}

// Without AT_REMOVEDIR, unlinkat refuses a folder, so this takes files, links and other
// non-folders. Returns 0 or the errno.
int ItemPlace::remove_name() const {
  if (int f = injected_fault("unlink", path_)) return f;
  return ::unlinkat(parent_.fd(), name_.c_str(), 0) == 0 ? 0 : errno;
}

bool item_gone(const std::string& root, const std::string& path) {
  auto place = ItemPlace::reach(root, path);
  if (!place) return gone_error(place.error().code);
  auto f = place->look();
  return !f && gone_error(f.error());
}

// Owns the descriptor of the folder that holds the item. Moving a tree hands over this object
// through its unique_ptr, so the descriptor is closed once.
struct RemovalTree::Impl {
  int item_parent = -1;
  std::string item_name;
  std::string item_path;
  ~Impl() {
    if (item_parent >= 0) ::close(item_parent);
  }
};

RemovalTree::RemovalTree() : impl_(std::make_unique<Impl>()) {}
RemovalTree::RemovalTree(RemovalTree&&) noexcept = default;
RemovalTree& RemovalTree::operator=(RemovalTree&&) noexcept = default;
RemovalTree::~RemovalTree() = default;

// Folder 0 is the item itself and has an empty `rel`; joining it would leave a trailing slash.
std::string RemovalTree::folder_path(uint32_t i) const {
  return i == 0 ? impl_->item_path : impl_->item_path + "/" + folders_[i].rel;
}

std::string RemovalTree::file_path(uint32_t i) const {
  return folder_path(files_[i].folder) + "/" + files_[i].name;
}

// Each use reaches the folder afresh from the item's parent: a folder swapped for a link, or
// moved away and replaced, since it was listed is not the folder that was listed.
RemovalTree::Open RemovalTree::open_folder(uint32_t i) const {
  Open o;
  const Folder& f = folders_[i];
  std::string rel = i == 0 ? impl_->item_name : impl_->item_name + "/" + f.rel;
  int fd = impl_->item_parent < 0 ? -1 : open_beneath(impl_->item_parent, rel);
  if (fd < 0) {
    o.error = impl_->item_parent < 0 ? EBADF : errno;
    return o;
  }
  if (!same_folder(fd, f.dev, f.ino)) {
    ::close(fd);
    // ESTALE marks a folder that is there but is not the one listed, as distinct from ENOENT for
    // one that is gone.
    o.error = ESTALE;
    return o;
  }
  o.fd.reset(fd);
  return o;
}

// Records the tree below `item` without removing anything. `next_folder` gets the number of files
// found so far and ends the listing by answering false; folders not reached by then keep `listed`
// false.
RemovalTree RemovalTree::list(const ItemPlace& item, const EntryFacts& facts,
                              const std::function<bool(uint64_t files)>& next_folder,
                              bool look_at_files) {
  RemovalTree t;
  Impl& im = *t.impl_;
  // A duplicate lets the tree outlive the ItemPlace. If it fails, open_folder answers EBADF and
  // the result holds just the unlisted top folder.
  im.item_parent = ::fcntl(item.parent().fd(), F_DUPFD_CLOEXEC, 0);
  im.item_name = item.name();
  im.item_path = item.path();
  t.folders_.push_back(Folder{0, item.name(), "", facts.dev, facts.ino, 0, 0, false});
  // Folder 0 is asked about here, before it is opened, and visit.folder leaves it out so that it
  // is not asked about twice.
  if (next_folder && !next_folder(0)) return t;
  Open top = t.open_folder(0);
  if (!top.fd.valid()) return t;
  const Dir item_dir(top.fd.release(), facts.dev);

  auto add_file = [&](uint32_t folder, std::string_view name) -> File& {
    File& file = t.files_.emplace_back();
    file.folder = folder;
    file.name = name;
    return file;
  };
  uint32_t first_file = 0;
  TreeVisitor visit;
  visit.folder = [&](uint32_t i, std::string_view) {
    if (i != 0 && next_folder && !next_folder(t.files_.size())) return TreeStep::Stop;
    // Files of one folder form one run in files_, which needs the walk to finish a folder before
    // it starts the next. With 7 files on entry and 12 at the end, the run starts at 7 and counts
    // 5.
    first_file = static_cast<uint32_t>(t.files_.size());
    return TreeStep::Go;
  };
  visit.entry = [&](const TreeEntry& e) {
    if (!e.looked) {
      // With no facts from the walk, the file is noted by name alone and remove_file looks at it
      // later.
      add_file(e.folder, e.name).looked = false;
      return TreeStep::Skip;
    }
    if (int fe = injected_fault(
            "stat", [&] { return t.folder_path(e.folder) + "/" + std::string(e.name); })) {
      // An entry that vanished is left out; with another error it is recorded, so remove_file can
      // report it.
      if (fe != ENOENT) add_file(e.folder, e.name).error = fe;
      return TreeStep::Skip;
    }
    // Another file system mounted here stays, and so do the folders that lead to it.
    if (e.kind == TreeKind::Mount) return TreeStep::Skip;
    if (e.kind == TreeKind::Dir) {
      Folder sub;
      sub.parent = e.folder;
      sub.name = e.name;
      sub.rel = e.rel;
      sub.dev = e.stamp.dev;
      sub.ino = e.stamp.ino;
      // The walk's folder numbers index this list in `folder`, `done` and `reopen`, so exactly one
      // element must be added for each folder it is told to enter.
      t.folders_.push_back(std::move(sub));
      return TreeStep::Go;
    }
    const bool sized = e.kind == TreeKind::File || e.kind == TreeKind::Link;
    File& file = add_file(e.folder, e.name);
    file.size = sized ? e.bytes : 0;
    file.alloc = sized ? e.stamp.alloc : 0;
    file.dev = e.stamp.dev;
    file.ino = e.stamp.ino;
    file.nlink = e.stamp.nlink;
    return TreeStep::Go;
  };
  visit.failed = [&](const TreeFailure& f) {
    // An entry gone since the listing is not there; a folder that cannot be reached again as
    // the one listed stays unlisted.
    if (f.what == TreeFailure::Look && f.error.code != ENOENT)
      add_file(f.folder, f.name).error = f.error.code;
    return TreeStep::Go;
  };
  visit.done = [&](uint32_t i) {
    Folder& f = t.folders_[i];
    f.listed = true;
    f.first_file = first_file;
    f.file_count = static_cast<uint32_t>(t.files_.size()) - first_file;
  };
  TreeOptions options{.order = TreeOrder::Breadth, .look_at_all = look_at_files};
  // Reopening goes through open_folder, so a folder replaced during the walk is refused here as
  // well.
  options.reopen = [&](uint32_t i, std::string_view, uint64_t,
                       uint64_t) -> std::expected<UniqueFd, OsError> {
    Open o = t.open_folder(i);
    if (!o.fd.valid()) return std::unexpected(os_error(o.error));
    return std::move(o.fd);
  };
  walk_tree(item_dir, visit, options);
  return t;
}

// Removes one listed file through its already opened folder. The result tells apart a file that
// `only_if` kept, one found missing and one that failed; `missing` comes with `error` set, so
// callers must test both.
RemovalTree::Step RemovalTree::remove_file(const Open& folder, uint32_t i,
                                           const RemoveIf& only_if) const {
  const File& f = files_[i];
  Step step;
  if (f.error) {
    step.error = f.error;
    return step;
  }
  if (!folder.fd.valid()) {
    step.error = folder.error;
    return step;
  }
  auto path = [&] { return file_path(i); };
  if (f.looked) {
    // The listing's facts are reused here, which saves a second look at each file.
    step.facts = EntryFacts{false, false, f.dev, f.ino, f.nlink, f.size, f.alloc};
  } else {
    std::expected<EntryFacts, int> e;
    if (int fe = injected_fault("stat", path))
      e = std::unexpected(fe);
    else
      e = stat_at(folder.fd.get(), f.name.c_str());
    if (!e) {
      step.missing = e.error() == ENOENT;
      step.error = e.error();
      return step;
    }
    step.facts = *e;
    // A folder put in the file's place since the listing is not the file that was listed.
    if (e->dir) {
      step.error = EISDIR;
      return step;
    }
  }
  // The condition gets a stamp read just before the removal, not the listed facts, so it can spare
  // a file changed since the listing.
  if (only_if) {
    struct stat st {};
    if (::fstatat(folder.fd.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      step.missing = errno == ENOENT;
      step.error = errno;
      return step;
    }
    if (!only_if(i, stamp_from_stat(st))) {
      step.kept = true;
      return step;
    }
  }
  if (int fe = injected_fault("unlink", path)) {
    step.error = fe;
    return step;
  }
  if (::unlinkat(folder.fd.get(), f.name.c_str(), 0) != 0) step.error = errno;
  return step;
}

// Gives the listed facts where there are any, or looks now. Failure yields default facts rather
// than an error.
EntryFacts RemovalTree::look_file(uint32_t i) const {
  const File& f = files_[i];
  if (f.looked || f.error) return EntryFacts{false, false, f.dev, f.ino, f.nlink, f.size, f.alloc};
  if (injected_fault("stat", [&] { return file_path(i); })) return {};
  Open o = open_folder(f.folder);
  if (!o.fd.valid()) return {};
  auto e = stat_at(o.fd.get(), f.name.c_str());
  return e ? *e : EntryFacts{};
}

// Removes folders `first` up to but not including `end`, from the back. Breadth order puts each
// folder after its parent, so going backwards empties a folder of its subfolders before its own
// turn.
int RemovalTree::remove_folders(uint32_t first, uint32_t end,
                                const std::function<bool(uint32_t folder)>& only_if) const {
  end = std::min<uint32_t>(end, static_cast<uint32_t>(folders_.size()));
  // "Not empty" is often just the result of a failure deeper down, so a more telling error such as
  // EACCES wins over it. If EACCES follows ENOTEMPTY, EACCES is returned.
  int telling = 0, any = 0;
  auto note = [&](int err) {
    if (!err) return;
    if (!any) any = err;
    if (!telling && err != ENOTEMPTY && err != EEXIST) telling = err;
  };
  // Siblings are contiguous in the listing, so one opening of their parent serves them all.
  Open parent;
  // No folder has this number, so the first pass opens its parent.
  uint32_t opened = UINT32_MAX;
  // With first 0 and end 4 this visits 3, 2 and 1. Folder 0 is left for the code below, as its
  // parent lies outside the list.
  for (uint32_t i = end; i-- > std::max<uint32_t>(first, 1);) {
    const Folder& f = folders_[i];
    if (only_if && !only_if(i)) continue;
    if (int e = injected_fault("rmdir", [&] { return folder_path(i); })) {
      note(e);
      continue;
    }
    if (f.parent != opened) {
      parent = open_folder(f.parent);
      opened = f.parent;
    }
    if (!parent.fd.valid())
      note(parent.error ? parent.error : EBADF);
    else if (::unlinkat(parent.fd.get(), f.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      note(errno);
  }
  if (first == 0 && end > 0 && (!only_if || only_if(0))) {
    if (int e = injected_fault("rmdir", impl_->item_path)) {
      note(e);
    } else if (impl_->item_parent >= 0 &&
               ::unlinkat(impl_->item_parent, impl_->item_name.c_str(), AT_REMOVEDIR) != 0 &&
               errno != ENOENT) {
      note(errno);
    }
  }
  return telling ? telling : any;
}

// An item already missing counts as success. In a tree, a failure does not stop the work: the rest
// is still tried and the first error is returned.
std::expected<void, OsError> remove_whole(const ItemPlace& item) {
  auto facts = item.look();
  if (!facts)
    return facts.error() == ENOENT ? std::expected<void, OsError>{}
                                   : std::unexpected(os_error(facts.error()));
  // The top of another file system is refused before anything below it is listed.
  if (facts->foreign) return std::unexpected(os_error(EXDEV));
  if (!facts->dir) {
    if (int e = item.remove_name(); e && e != ENOENT) return std::unexpected(os_error(e));
    return {};
  }
  auto tree = RemovalTree::list(item, *facts, {});
  int first = 0;
  // Files go first in all folders, with one opening per folder; the folders follow in a single
  // pass.
  for (uint32_t d = 0; d < tree.folders().size(); ++d) {
    const auto& folder = tree.folders()[d];
    if (!folder.file_count) continue;
    auto open = tree.open_folder(d);
    for (uint32_t i = folder.first_file; i < folder.first_file + folder.file_count; ++i) {
      auto step = tree.remove_file(open, i);
      if (step.error && !step.missing && !first) first = step.error;
    }
  }
  if (int e = tree.remove_folders(); e && !first) first = e;
  if (first) return std::unexpected(os_error(first));
  return {};
}

namespace {

// Reads up to the first NUL byte or the end; a file that cannot be opened gives an empty string.
std::string read_proc_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  std::getline(in, out, '\0');
  return out;
}

std::string boot_id() {
  std::string b = read_proc_text("/proc/sys/kernel/random/boot_id");
  while (!b.empty() && (b.back() == '\n' || b.back() == ' ')) b.pop_back();
  return b;
}

// The start time of a process in clock ticks since boot (field 22 of its stat line), empty
// when there is no such process.
std::string start_ticks(long pid) {
  std::string line = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses; the fields after it follow its last ")".
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Field 1 is the pid and field 2 the name in parentheses, so the first word after the ")" is
  // field 3.
  for (int i = 3; i <= 22 && (rest >> field); ++i)
    if (i == 22) return field;
  return {};
}

}  // namespace

// A pid alone can be reused, and start ticks repeat across boots; boot id, pid and start ticks
// together name one run, as in "boot:1234:5678".
std::string run_owner_token() {
  const long pid = ::getpid();
  return boot_id() + ":" + std::to_string(pid) + ":" + start_ticks(pid);
}

bool run_owner_alive(std::string_view token) {
  // The first and last colon bound the pid. A token with a single colon makes both positions equal
  // and is refused.
  const auto a = token.find(':'), b = token.rfind(':');
  if (a == std::string_view::npos || a == b) return false;
  // After a restart no process of the earlier boot can be running, whatever its pid.
  if (token.substr(0, a) != boot_id()) return false;
  long pid = 0;
  for (char c : token.substr(a + 1, b - a - 1)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + (c - '0');
  }
  const std::string ticks = start_ticks(pid);
  // A process that took over the pid has other start ticks, so it does not pass for the owner.
  return !ticks.empty() && ticks == token.substr(b + 1);
}

}  // namespace kv::os
