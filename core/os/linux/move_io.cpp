/*
 * Copies, compares, lists and removes files and trees, carrying over holes, extended attributes,
 * mode, times and, on request, the owner. A file copy sends its data extents through copy_range
 * and its metadata through copy_facts afterwards, and compare_content walks the hole maps of two
 * files side by side. Listing and tree removal take the device of their starting path as a limit
 * and do not enter folders on another one. A single process-wide hook, set by set_move_fault and
 * guarded by a mutex, can make chosen steps fail before their system call runs.
 */
#include "core/os/move_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/volumes.h"

namespace kv::os {
namespace {

// Allocated once and not deleted, so the mutex and the hook below stay usable while other static
// objects are destroyed at exit.
std::mutex& fault_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
MoveFault& fault_fn() {
  static auto* f = new MoveFault;
  return *f;
}

// Returns 0 when no hook is set; callers treat any other value as a failure. The hook runs with
// the mutex held, and the mutex is not recursive, so a hook must not call set_move_fault or a
// function that asks for a fault itself.
int fault(const char* call, const std::string& path) {
  std::lock_guard g(fault_mutex());
  return fault_fn() ? fault_fn()(call, path) : 0;
}

std::unexpected<OsError> fail_errno() { return std::unexpected(last_error()); }
std::unexpected<OsError> fail_code(int code) { return std::unexpected(os_error(code)); }

// A listing's stamp counts no size for anything but a regular file.
FileStamp stamp_from(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // st_blocks counts units of 512 bytes whatever the block size of the file system, so 8 blocks
  // are 4096 bytes. A sparse file can have less allocated than its size.
  s.alloc = static_cast<uint64_t>(st.st_blocks) * 512;
  s.nlink = st.st_nlink;
  s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  s.mode = st.st_mode;
  s.regular = S_ISREG(st.st_mode);
  return s;
}

// Every extended attribute from one file to another, through the calls given (by descriptor, or
// by path without following a link).
template <class List, class Get, class Set>
std::expected<void, OsError> copy_xattrs_by(const std::string& src, List list, Get get, Set set) {
  if (int e = fault("xattr", src)) return fail_code(e);
  ssize_t n = list(nullptr, 0);
  // A source without attribute support has nothing to copy, which counts as success. The same
  // error from the destination, in the set call below, is still a failure.
  if (n < 0) return errno == ENOTSUP ? std::expected<void, OsError>{} : fail_errno();
  std::string names(static_cast<size_t>(n), '\0');
  n = list(names.data(), names.size());
  if (n < 0) return fail_errno();
  names.resize(static_cast<size_t>(n));
  std::string value;
  // The list is a run of names that each end in a NUL: for "user.a" and "user.b", i goes from 0 to
  // 7 to 14 and the loop ends.
  for (size_t i = 0; i < names.size();) {
    const char* name = names.c_str() + i;
    i += std::char_traits<char>::length(name) + 1;
    ssize_t len = get(name, nullptr, 0);
    if (len < 0) return fail_errno();
    value.resize(static_cast<size_t>(len));
    len = get(name, value.data(), value.size());
    if (len < 0) return fail_errno();
    // The length of the second read is used, so a value that shrank between the two calls is
    // stored at its real length.
    if (set(name, value.data(), static_cast<size_t>(len)) != 0) return fail_errno();
  }
  return {};
}

std::expected<void, OsError> copy_xattrs(int in, int out, const std::string& src) {
  return copy_xattrs_by(
      src, [in](char* b, size_t n) { return ::flistxattr(in, b, n); },
      [in](const char* k, void* v, size_t n) { return ::fgetxattr(in, k, v, n); },
      [out](const char* k, const void* v, size_t n) { return ::fsetxattr(out, k, v, n, 0); });
}

// Owner before mode: a change of owner clears the set-id bits, which the mode then restores.
std::expected<void, OsError> copy_facts(int in, int out, const struct stat& st,
                                        const std::string& src, bool owner) {
  if (auto x = copy_xattrs(in, out, src); !x) return x;
  if (owner && ::fchown(out, st.st_uid, st.st_gid) != 0) return fail_errno();
  // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail_errno();
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Times come after the data, because writing to the file would move its modification time again.
  if (::futimens(out, times) != 0) return fail_errno();
  return {};
}

// The data range at or after `pos`, as [start, end), or none when only a hole follows. A file
// system that cannot tell holes from data shows the rest of the file as data.
std::optional<std::pair<uint64_t, uint64_t>> data_at(int fd, uint64_t pos, uint64_t size) {
  if (pos >= size) return std::nullopt;
  off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  if (data < 0) {
    // ENXIO means there is no data from pos to the end of the file; any other error is taken as a
    // lack of hole support.
    if (errno == ENXIO) return std::nullopt;
    return std::pair{pos, size};
  }
  if (static_cast<uint64_t>(data) >= size) return std::nullopt;
  off_t hole = ::lseek(fd, data, SEEK_HOLE);
  uint64_t end = hole < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(hole), size);
  // An empty range would keep a caller's loop from advancing, so the rest of the file is taken as
  // data instead.
  if (end <= static_cast<uint64_t>(data)) end = size;
  return std::pair{static_cast<uint64_t>(data), end};
}

// Comparing the block with itself shifted by one byte checks that each byte equals the next, so a
// zero first byte makes them all zero. For n = 4 it compares bytes 0-2 with bytes 1-3.
bool all_zero(const char* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Copies [from, to) to the same offsets in the destination, at most 1 MiB per pass. The caller
// owns buf and use_range, so a refused kernel copy is remembered for later extents and the buffer
// is allocated once, and only if needed.
std::expected<void, OsError> copy_range(int in, int out, off_t from, off_t to,
                                        const std::string& src, std::vector<char>& buf,
                                        bool& use_range) {
  off_t pos = from;
  while (pos < to) {
    if (int e = fault("read", src)) return fail_code(e);
    size_t want = static_cast<size_t>(std::min<off_t>(to - pos, off_t{1} << 20));
    if (use_range) {
      loff_t ip = pos, op = pos;
      // The call advances ip and op, not pos, and may copy less than asked, so pos moves on by n
      // and the loop asks again.
      ssize_t n = retry_eintr([&] { return ::copy_file_range(in, &ip, out, &op, want, 0); });
      if (n > 0) {
        pos += n;
        continue;
      }
      if (n == 0) break;  // the file shrank
      // These errors mean that the kernel copy does not work for this pair of files. pos has not
      // moved, so the plain read and write below continue at the same byte; other errors, such as
      // a full disk, are returned.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != ENOTSUP)
        return fail_errno();
      use_range = false;
    }
    if (buf.empty()) buf.resize(size_t{1} << 20);
    ssize_t n = retry_eintr([&] { return ::pread(in, buf.data(), want, pos); });
    if (n < 0) return fail_errno();
    if (n == 0) break;
    if (int e = fault("write", src)) return fail_code(e);
    if (auto w = write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)),
                           static_cast<uint64_t>(pos));
        !w)
      return std::unexpected(w.error());
    pos += n;
  }
  return {};
}

// Removes one entry relative to an open folder, emptying a folder before removing it. An entry
// that is already gone counts as removed. A folder on a device other than dev is refused with
// EXDEV and keeps its contents.
std::expected<void, OsError> remove_at(int dirfd, const char* name, dev_t dev) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::expected<void, OsError>{} : fail_errno();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return fail_errno();
    return {};
  }
  if (st.st_dev != dev) return fail_code(EXDEV);
  // A folder needs read, write and search rights to be listed and emptied, so its owner gets them
  // back: 0555 becomes 0755. The result is not checked, since missing rights show up as an error
  // in the steps that follow.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid())
    ::fchmodat(dirfd, name, (st.st_mode & 07777) | S_IRWXU, 0);
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  DIR* d = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; only after a failure must it be closed
  // here.
  if (!d) {
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  std::expected<void, OsError> first{};
  // Names are gathered before anything is deleted, because what readdir returns for a folder that
  // changes during the walk is not well defined.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view n = e->d_name; n == "." || n == "..") continue;
    names.emplace_back(e->d_name);
  }
  for (const auto& n : names) {
    auto r = remove_at(::dirfd(d), n.c_str(), dev);
    // One failure does not stop the removal of the siblings; the first error is the one reported.
    if (!r && first) first = r;
  }
  ::closedir(d);
  // A folder with something left in it fails here too, but the earlier error is kept because it
  // names the cause.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first) first = fail_errno();
  return first;
}

// "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "a" gives "." and "a". A trailing slash
// would leave the name empty, so paths must come without one.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void set_move_fault(MoveFault f) {
  std::lock_guard g(fault_mutex());
  fault_fn() = std::move(f);
}

// Walks the tree with a stack of relative paths instead of recursion. The root itself is not in
// the result, and a folder's item comes before the items inside it. The first error ends the
// listing and discards what was gathered. The flag in TreeFault is true when the root cannot be
// examined or a folder cannot be opened, and false when reading an opened folder or examining an
// entry fails.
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
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          // The error is saved first because closedir may overwrite errno.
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
      item.stamp = stamp_from(st);
      if (S_ISLNK(st.st_mode))
        item.kind = TreeKind::Link;
      else if (S_ISDIR(st.st_mode))
        item.kind = st.st_dev != rs.st_dev ? TreeKind::Mount : TreeKind::Dir;
      else if (S_ISREG(st.st_mode))
        item.kind = TreeKind::File;
      else
        item.kind = TreeKind::Special;
      // Links are listed but not followed, and a folder on another device is listed as a mount but
      // not entered.
      if (item.kind == TreeKind::Dir) stack.push_back(item.rel);
      out.push_back(std::move(item));
    }
    ::closedir(d);
  }
  return out;
}

std::expected<FileStamp, OsError> entry_stamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno();
  return stamp_from(st);
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows links, so a link to a folder counts as a folder, while a dangling link does not.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Without follow_links, a dangling link exists. Any failure reads as absent, including a parent
// folder that may not be searched.
bool exists(const std::string& path, bool follow_links) {
  struct stat st {};
  return (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// Creates dst, which must not exist yet, and fills it from a regular file. A failure after the
// creation leaves the partial dst in place, so cleaning it up falls to the caller.
std::expected<void, OsError> copy_file_exact(const std::string& src, const std::string& dst,
                                             bool owner) {
  if (int e = fault("copy", src)) return fail_code(e);
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a link. The
  // type check after fstat then rejects anything but a regular file.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) return fail_errno();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail_code(EINVAL);
  // Mode 0600 keeps the contents from other users until copy_facts applies the real mode, and
  // O_EXCL refuses to overwrite an existing entry.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return fail_errno();
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf;
  bool use_range = true;
  off_t end = st.st_size;
  off_t pos = 0;
  // Only the data extents are copied, so holes stay holes in the copy.
  while (pos < end) {
    off_t data = ::lseek(in.get(), pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;
      data = pos;  // no hole support: copy everything
    }
    if (data >= end) break;
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (auto r = copy_range(in.get(), out.get(), data, hole, src, buf, use_range); !r) return r;
    pos = hole;
  }
  // Sets the full length when the file ends in a hole. With 4096 bytes of data in a 1 MiB file,
  // the loop writes 4096 bytes and this extends the copy to 1 MiB without allocating the rest.
  if (::ftruncate(out.get(), end) != 0) return fail_errno();
  if (auto r = copy_facts(in.get(), out.get(), st, src, owner); !r) return r;
  // Some file systems report a failed write only at close, so this result is returned instead of
  // leaving the close to the destructor.
  if (auto c = out.close(); !c) return std::unexpected(c.error());
  return {};
}

// Stores the same target text in the new link, so a relative target resolves from the new place.
// The calls that follow are the variants that act on the link itself; the others would change its
// target. No mode is set, as Linux ignores the mode of a link.
std::expected<void, OsError> copy_link_exact(const std::string& src, const std::string& dst,
                                             bool owner) {
  if (int e = fault("copy", src)) return fail_code(e);
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return fail_errno();
  if (!S_ISLNK(st.st_mode)) return fail_code(EINVAL);
  auto text = link_text(src);
  if (!text) return fail_errno();
  if (::symlink(text->c_str(), dst.c_str()) != 0) return fail_errno();
  const char *from = src.c_str(), *to = dst.c_str();
  if (auto x = copy_xattrs_by(
          src, [from](char* b, size_t n) { return ::llistxattr(from, b, n); },
          [from](const char* k, void* v, size_t n) { return ::lgetxattr(from, k, v, n); },
          [to](const char* k, const void* v, size_t n) { return ::lsetxattr(to, k, v, n, 0); });
      !x)
    return x;
  if (owner && ::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) return fail_errno();
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return {};
}

// Compares two files by content, treating a hole as equal to written zeros. Differing sizes,
// differing bytes and a short read all return a result that is not marked the same; only failed
// calls return an error. read_a and read_b count the bytes really read, so holes add nothing.
std::expected<ContentCheck, OsError> compare_content(const std::string& a, const std::string& b,
                                                     bool b_from_disk) {
  if (int e = fault("compare", a)) return fail_code(e);
  auto fa = open_read(a);
  if (!fa) return std::unexpected(fa.error());
  auto fb = open_read(b);
  if (!fb) return std::unexpected(fb.error());
  ContentCheck out;
  if (fa->size() != fb->size()) return out;
  // Done before the first read, so that b's bytes come from storage and not from pages left in
  // memory by the copying.
  if (b_from_disk) fb->drop_cache();
  const uint64_t size = fa->size();
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<char> ba, bb;
  // Where the range that starts at `pos` ends on one side, and whether it holds data there.
  auto span = [size](const ReadFile& f, uint64_t pos) {
    auto d = data_at(f.fd(), pos, size);
    if (!d) return std::pair{false, size};
    if (d->first > pos) return std::pair{false, d->first};
    return std::pair{true, d->second};
  };
  auto read = [](const ReadFile& f, uint64_t at, std::vector<char>& buf, size_t n,
                 uint64_t& count) -> std::expected<bool, OsError> {
    if (buf.size() < n) buf.resize(kChunk);
    auto got = f.read_at(at, buf.data(), n);
    if (!got) return std::unexpected(got.error());
    count += *got;
    return *got == n;  // short: the file shrank meanwhile
  };
  uint64_t pos = 0;
  while (pos < size) {
    auto [data_a, end_a] = span(*fa, pos);
    auto [data_b, end_b] = span(*fb, pos);
    // The step ends where either side changes between data and hole. If a has data in 0-8192 and b
    // a hole in 0-4096, the first step covers 0-4096 and reads only a, which must be all zero
    // there.
    const uint64_t end = std::min(end_a, end_b);
    // Where both sides are holes, the loop is skipped and nothing is read.
    for (uint64_t at = pos; (data_a || data_b) && at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, kChunk));
      if (data_a) {
        auto r = read(*fa, at, ba, n, out.read_a);
        if (!r) return std::unexpected(r.error());
        if (!*r || (!data_b && !all_zero(ba.data(), n))) return out;
      }
      if (data_b) {
        auto r = read(*fb, at, bb, n, out.read_b);
        if (!r) return std::unexpected(r.error());
        if (!*r || (!data_a && !all_zero(bb.data(), n))) return out;
      }
      if (data_a && data_b && std::memcmp(ba.data(), bb.data(), n) != 0) return out;
      at += n;
    }
    pos = end;
  }
  fa->drop_cache();
  fb->drop_cache();
  out.same = true;
  return out;
}

// Access stays with the owner while the folder is being filled; copy_dir_facts can give it the
// source's mode later. An existing dst is an error.
std::expected<void, OsError> make_private_dir(const std::string& dst) {
  if (::mkdir(dst.c_str(), 0700) != 0) return fail_errno();
  return {};
}

// Belongs after the folder has been filled: adding entries later would change its modification
// time, and a copied mode without write permission could refuse them.
std::expected<void, OsError> copy_dir_facts(const std::string& src, const std::string& dst,
                                            bool owner) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return fail_errno();
  UniqueFd out(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) return fail_errno();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_errno();
  return copy_facts(in.get(), out.get(), st, src, owner);
}

// Writes out the whole file system that holds path, which covers many copied files with one call;
// flush_path does so for one entry.
std::expected<void, OsError> sync_file_system(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail_errno();
  if (::syncfs(fd.get()) != 0) return fail_errno();
  return {};
}

// Works on a folder as well, where it makes changes to its entries, such as a rename, durable.
std::expected<void, OsError> flush_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail_errno();
  if (::fsync(fd.get()) != 0) return fail_errno();
  return {};
}

// The kernel checks and renames in one step, so an existing destination gives EEXIST and is not
// replaced. Between file systems it fails with EXDEV, and the data has to be copied.
std::expected<void, OsError> rename_noreplace(const std::string& from, const std::string& to) {
  if (int e = fault("rename", from)) return fail_code(e);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail_errno();
  return {};
}

std::expected<void, OsError> make_link(const std::string& link, const std::string& target) {
  if (int e = fault("symlink", link)) return fail_code(e);
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail_errno();
  return {};
}

// The type check returns EINVAL for anything but a link, so a regular file at that path is not
// deleted by mistake.
std::expected<void, OsError> remove_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno();
  if (!S_ISLNK(st.st_mode)) return fail_code(EINVAL);
  if (int e = fault("unlink", path)) return fail_code(e);
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (int e = fault("unlink", path)) return fail_code(e);
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

std::expected<void, OsError> remove_empty_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail_errno();
  return {};
}

// Does its best without reporting: it acts only on a real folder that belongs to the effective
// user and lacks some owner right.
void grant_owner_access(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) == S_IRWXU || st.st_uid != ::geteuid()) return;
  ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
}

// The device of path itself becomes the limit for the whole removal, and a missing path counts as
// success.
std::expected<void, OsError> remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::expected<void, OsError>{} : fail_errno();
  auto [parent, name] = split_parent(path);
  UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (pfd.get() < 0) return fail_errno();
  return remove_at(pfd.get(), name.c_str(), st.st_dev);
}

std::optional<uint64_t> free_bytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and is counted in f_frsize units: 1000 blocks of
  // 4096 bytes give 4096000.
  return uint64_t{v.f_bavail} * uint64_t{v.f_frsize};
}

// -1 means that the folder could not be opened or the hook failed it, which keeps it apart from 0
// for an empty folder.
int64_t count_entries(const std::string& path) {
  if (fault("list", path)) return -1;
  DIR* d = ::opendir(path.c_str());
  if (!d) return -1;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// Creating entries needs both write and search permission. AT_EACCESS tests the effective user,
// the one that file operations run as, instead of the real user.
bool can_write_into(const std::string& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool same_volume(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev) return true;
  auto mounts = read_mounts();
  const MountEntry* ma = nullptr;
  const MountEntry* mb = nullptr;
  // There is no early exit, so with several mounts of one device the last one listed is used.
  for (const auto& m : mounts) {
    if (makedev(m.major, m.minor) == sa.st_dev) ma = &m;
    if (makedev(m.major, m.minor) == sb.st_dev) mb = &m;
  }
  // btrfs gives each subvolume its own device number; the pool is the mount source.
  if (!ma || !mb) return false;
  // Unrelated mounts can share the source "none" or a tmpfs label, so an equal source proves
  // nothing for them.
  return ma->source == mb->source && ma->fstype == mb->fstype && ma->source != "none" &&
         ma->fstype != "tmpfs";
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace kv::os
