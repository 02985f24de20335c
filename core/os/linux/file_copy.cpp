/*
 * Copies files, links and folder facts together with their attributes, owner, mode and times, and
 * compares the content of two files. copy_file_exact walks the source's data ranges, gives each to
 * copy_range, sets the length and finally lets copy_facts add the metadata. Links take a similar
 * route through calls that work on the path. compare_content steps through both files by the
 * ranges data_at reports and skips holes they share. A copy that fails part-way is left at its
 * destination for the caller to deal with.
 */
#include "core/os/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/os/fd.h"
#include "core/os/fs.h"
#include "core/os/links.h"
#include "core/os/test_fault.h"

namespace kv::os {
namespace {

std::unexpected<OsError> fail_errno() { return std::unexpected(last_error()); }
std::unexpected<OsError> fail_code(int code) { return std::unexpected(os_error(code)); }

// The three calls are passed in so that open files and folders, reached by descriptor, and links,
// reached by path, share one loop. The first attribute that fails ends the copy, and those already
// set stay.
template <class List, class Get, class Set>
std::expected<void, OsError> copy_xattrs_by(const std::string& src, List list, Get get, Set set) {
  if (int e = injected_fault("xattr", src)) return fail_code(e);
  // A call without a buffer only asks for the length; the second call fetches the names.
  ssize_t n = list(nullptr, 0);
  // A source without attribute support has nothing to copy, which is a success. The same code from
  // `set` is an error, because an attribute would be lost.
  if (n < 0) return errno == ENOTSUP ? std::expected<void, OsError>{} : fail_errno();
  std::string names(static_cast<size_t>(n), '\0');
  n = list(names.data(), names.size());
  if (n < 0) return fail_errno();
  names.resize(static_cast<size_t>(n));
  std::string value;
  // The list is a run of zero-terminated names. With "user.a" first, its length 6 plus 1 moves `i`
  // to 7, where the next name starts.
  for (size_t i = 0; i < names.size();) {
    const char* name = names.c_str() + i;
    i += std::char_traits<char>::length(name) + 1;
    ssize_t len = get(name, nullptr, 0);
    if (len < 0) return fail_errno();
    value.resize(static_cast<size_t>(len));
    len = get(name, value.data(), value.size());
    if (len < 0) return fail_errno();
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
  // The mode follows the attributes, since setting a user attribute needs write permission, which
  // a mode such as 0444 would take from an ordinary owner. The mask keeps the set-id and sticky
  // bits and drops the file type.
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail_errno();
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Writing or truncating moves the modification time, so the times are set once the content is
  // complete.
  if (::futimens(out, times) != 0) return fail_errno();
  return {};
}
// The data range at or after `pos`, as [start, end), or none when only a hole follows. A file
// system that cannot tell holes from data shows the rest of the file as data.
std::optional<std::pair<uint64_t, uint64_t>> data_at(int fd, uint64_t pos, uint64_t size) {
  if (pos >= size) return std::nullopt;
  off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return std::nullopt;
    return std::pair{pos, size};
  }
  // The file may have grown since `size` was taken; ranges are cut to that size.
  if (static_cast<uint64_t>(data) >= size) return std::nullopt;
  off_t hole = ::lseek(fd, data, SEEK_HOLE);
  uint64_t end = hole < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(hole), size);
  // Keeps the range from being empty, so a caller that moves on to its end makes progress.
  if (end <= static_cast<uint64_t>(data)) end = size;
  return std::pair{static_cast<uint64_t>(data), end};
}
bool all_zero(const char* p, size_t n) {
  // Compares the block with itself shifted by one byte: if the first byte is zero and each byte
  // equals the next, all are zero. For n = 4, bytes 0 to 2 are held against bytes 1 to 3.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}
// Copies [from, to) to the same offsets in `out`, by copy_file_range while `use_range` holds and
// otherwise through `buf`. Both belong to the caller and last for the whole file, so a refused
// copy_file_range is not tried again for later ranges. Every read and write names its offset, so
// the descriptors' own positions do not matter.
std::expected<void, OsError> copy_range(int in, int out, off_t from, off_t to,
                                        const std::string& src, std::vector<char>& buf,
                                        bool& use_range) {
  off_t pos = from;
  while (pos < to) {
    if (int e = injected_fault("read", src)) return fail_code(e);
    // Pieces are at most 1 MiB, the size of `buf`: a range of 2.5 MiB takes pieces of 1, 1 and 0.5
    // MiB when none comes back short.
    size_t want = static_cast<size_t>(std::min<off_t>(to - pos, off_t{1} << 20));
    if (use_range) {
      loff_t ip = pos, op = pos;
      ssize_t n = retry_eintr([&] { return ::copy_file_range(in, &ip, out, &op, want, 0); });
      if (n > 0) {
        pos += n;
        continue;
      }
      if (n == 0) break;  // the file shrank
      // These codes mean that this kernel or pair of files cannot do it. `pos` has not moved, so
      // the plain read below takes up the same piece; other errors end the copy.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != ENOTSUP)
        return fail_errno();
      use_range = false;
    }
    // Allocated on the first plain read, so a file copied entirely by copy_file_range needs no
    // buffer.
    if (buf.empty()) buf.resize(size_t{1} << 20);
    ssize_t n = retry_eintr([&] { return ::pread(in, buf.data(), want, pos); });
    if (n < 0) return fail_errno();
    if (n == 0) break;
    if (int e = injected_fault("write", src)) return fail_code(e);
    if (auto w = write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)),
                           static_cast<uint64_t>(pos));
        !w)
      return std::unexpected(w.error());
    pos += n;
  }
  return {};
}

}  // namespace

// `dst` must not exist yet, as O_EXCL refuses a taken name. The copy stays at mode 0600 until
// copy_facts gives it the source's mode.
std::expected<void, OsError> copy_file_exact(const std::string& src, const std::string& dst,
                                             bool owner) {
  if (int e = injected_fault("copy", src)) return fail_code(e);
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer; the type check below then
  // refuses it.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) return fail_errno();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail_code(EINVAL);
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return fail_errno();
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf;
  bool use_range = true;
  // The length is fixed here, so data appended during the copy is left out.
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
    // With 10 MiB in all and a hole from 1 to 8 MiB, the loop copies [0, 1) and then [8, 10).
    // Without hole support the first round covers everything.
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (auto r = copy_range(in.get(), out.get(), data, hole, src, buf, use_range); !r) return r;
    pos = hole;
  }
  // A hole at the end has no data to write, so only this gives the copy its full length. A file
  // that is one large hole gets its size here alone.
  if (::ftruncate(out.get(), end) != 0) return fail_errno();
  if (auto r = copy_facts(in.get(), out.get(), st, src, owner); !r) return r;
  if (auto c = out.close(); !c) return std::unexpected(c.error());
  return {};
}
std::expected<void, OsError> copy_link_exact(const std::string& src, const std::string& dst,
                                             bool owner) {
  if (int e = injected_fault("copy", src)) return fail_code(e);
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return fail_errno();
  if (!S_ISLNK(st.st_mode)) return fail_code(EINVAL);
  auto text = link_text(src);
  if (!text) return fail_errno();
  if (::symlink(text->c_str(), dst.c_str()) != 0) return fail_errno();
  // The l-forms of the attribute calls act on the link itself, not on what it points to.
  const char *from = src.c_str(), *to = dst.c_str();
  if (auto x = copy_xattrs_by(
          src, [from](char* b, size_t n) { return ::llistxattr(from, b, n); },
          [from](const char* k, void* v, size_t n) { return ::lgetxattr(from, k, v, n); },
          [to](const char* k, const void* v, size_t n) { return ::lsetxattr(to, k, v, n, 0); });
      !x)
    return x;
  // No mode is copied, as Linux does not use permission bits of links.
  if (owner && ::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) return fail_errno();
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return {};
}
// Different sizes or bytes are an answer and not an error: `same` is set only after the whole
// length has been walked. read_a and read_b count the bytes really read, which can be fewer than
// the size when there are holes.
std::expected<ContentCheck, OsError> compare_content(const std::string& a, const std::string& b,
                                                     bool b_from_disk) {
  if (int e = injected_fault("compare", a)) return fail_code(e);
  auto fa = open_read(a);
  if (!fa) return std::unexpected(fa.error());
  auto fb = open_read(b);
  if (!fb) return std::unexpected(fb.error());
  ContentCheck out;
  if (fa->size() != fb->size()) return out;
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
    // Grows straight to the full chunk, which `n` never exceeds, so later reads reuse the buffer.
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
    // Up to the nearer end, each side is wholly data or wholly hole. If a has data to 8 and b to
    // 5, the first step stops at 5 and the next holds a's data against b's hole.
    const uint64_t end = std::min(end_a, end_b);
    // Where both sides have a hole the loop does not run, and `pos` jumps ahead without a read.
    for (uint64_t at = pos; (data_a || data_b) && at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, kChunk));
      if (data_a) {
        auto r = read(*fa, at, ba, n, out.read_a);
        if (!r) return std::unexpected(r.error());
        // A hole reads as zeros, so data facing one matches only if it is all zero. A copy that
        // filled in its holes therefore still compares as the same.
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
// Fails if the name is taken. Mode 0700 keeps others out while the folder is filled;
// copy_dir_facts later sets the source's mode.
std::expected<void, OsError> make_private_dir(const std::string& dst) {
  if (::mkdir(dst.c_str(), 0700) != 0) return fail_errno();
  return {};
}
// Call it after the folder's entries are in place: adding one would move the modification time
// again, and the final mode may forbid adding any.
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

std::expected<void, OsError> copy_program(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Unlike copy_file_exact, this follows a link at `from`, replaces an existing target and does
  // not carry over owner or times.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

std::expected<void, OsError> make_executable(const std::string& path) {
  // Sets the mode outright instead of adding a bit, so group and others lose whatever access they
  // had.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace kv::os
