/*
 * Writes an export to a temporary file beside its target and puts it in place by a rename, so
 * readers of the name do not see half-written content. write_export_target resolves a link to its
 * real file and keeps that file's stat in `checked`, which later supplies owner and mode and is
 * compared again around the swap. The order is write, set owner and mode, sync, close, rename,
 * then sync the folder. Errors carry a flag that tells an unsuitable target from a system failure,
 * and classify_write_error sorts plain codes into kinds.
 */
#include "core/os/export_file.h"

#include "core/os/entries.h"
#include "core/os/fd.h"
#include "core/os/procs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kv::os {
namespace {

// Shared by all threads; together with the process id it keeps the temporary names of simultaneous
// exports apart.
std::atomic<uint64_t> g_export_counter{0};

std::unexpected<ExportWriteError> system_failure(int code) {
  return std::unexpected(ExportWriteError{false, os_error(code)});
}
// Also the answer when the name changed hands during the write, so the true flag carries the
// meaning and EINVAL is just the code that goes with it.
std::unexpected<ExportWriteError> not_a_file() {
  return std::unexpected(ExportWriteError{true, os_error(EINVAL)});
}

// Inode numbers are unique only within one device, so both parts must match.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file system without the rename's flags falls back to the plain rename; the check made
// just before it then stands alone.
bool rename_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

std::expected<void, ExportWriteError> write_export_target(
    const std::string& path, const std::vector<std::string_view>& pieces) {
  std::string target = path;
  struct stat checked {};
  bool existing = false;
  if (::lstat(path.c_str(), &checked) == 0) {
    if (S_ISLNK(checked.st_mode)) {
      // The real file is replaced and the link stays; a rename onto the link's own name would
      // replace the link. realpath allocates its result, which is freed below.
      char* real = ::realpath(path.c_str(), nullptr);
      // A link that leads nowhere names no file to replace.
      if (!real) return errno == ENOENT ? not_a_file() : system_failure(errno);
      target = real;
      std::free(real);
      if (::lstat(target.c_str(), &checked) != 0) return system_failure(errno);
    }
    // For a link, `checked` now describes the file at its end, so a link to a folder is refused
    // here as well.
    if (!S_ISREG(checked.st_mode)) return not_a_file();
    existing = true;
  } else if (errno != ENOENT) {
    return system_failure(errno);
  }
  const size_t slash = target.rfind('/');
  // The path must hold a slash and end in a name: "/a/b" splits into "/a" and "b", while "b" and
  // "/a/" are refused.
  if (slash == std::string::npos || slash + 1 == target.size()) return not_a_file();
  const std::string folder = slash == 0 ? std::string("/") : target.substr(0, slash);
  const std::string name = target.substr(slash + 1);
  // Later steps name their files relative to this descriptor, so they stay in one folder even if
  // it is renamed meanwhile. One folder also means one file system, which a rename needs.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return system_failure(errno);

  std::string tmp;
  int fd = -1;
  // A leftover of a crashed run may hold a name; take the next one.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // For the name "out.txt", process 41 and counter 0 this gives ".out.txt.41.0.tmp".
    tmp = "." + name + "." + std::to_string(current_pid()) + "." +
          std::to_string(g_export_counter.fetch_add(1)) + ".tmp";
    // A replacement starts as 0600, so nobody else can read it before the old file's mode is put
    // on. A new file keeps 0644 less the umask.
    fd = retry_eintr([&] {
      return ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      existing ? 0600 : 0644);
    });
    if (fd < 0 && errno != EEXIST) return system_failure(errno);
  }
  if (fd < 0) return system_failure(EEXIST);
  UniqueFd file(fd);
  // Takes the code by value, since the unlink may change errno before the error is built.
  auto fail = [&](int err) -> std::expected<void, ExportWriteError> {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return system_failure(err);
  };
  for (std::string_view bytes : pieces)
    if (auto w = write_all(file.get(), bytes); !w) return fail(w.error().code);
  if (existing) {
    // Owner first: a change of owner clears the set-id bits that the mode then puts back.
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return fail(errno);
    // Skipping an unchanged owner matters to ordinary users, who may not give files away.
    if ((now.st_uid != checked.st_uid || now.st_gid != checked.st_gid) &&
        ::fchown(file.get(), checked.st_uid, checked.st_gid) != 0)
      return fail(errno);
    if (::fchmod(file.get(), checked.st_mode & 07777) != 0) return fail(errno);
  }
  // The content must be on disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (::fsync(file.get()) != 0) return fail(errno);
  // A late write error can surface at close, while the old file is still in place.
  if (auto c = file.close(); !c) return fail(c.error().code);

  if (existing) {
    struct stat again {};
    if (::fstatat(dir.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (!S_ISREG(again.st_mode) || !same_file(again, checked)) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return not_a_file();
    }
    // The exchange is atomic and leaves the old file under the temporary name, where it can be
    // examined before it is deleted.
    if (auto swapped = rename_at(dir.get(), tmp, dir.get(), name, AtNewName::Exchange)) {
      // What was swapped out must be the file that was checked; anything else goes back.
      struct stat out {};
      if (::fstatat(dir.get(), tmp.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 ||
          !same_file(out, checked)) {
        (void)rename_at(dir.get(), tmp, dir.get(), name, AtNewName::Exchange);
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return not_a_file();
      }
      ::unlinkat(dir.get(), tmp.c_str(), 0);
    } else if (!rename_unsupported(swapped.error().code)) {
      return fail(swapped.error().code);
    } else if (auto plain = rename_at(dir.get(), tmp, dir.get(), name, AtNewName::Replace);
               !plain) {
      return fail(plain.error().code);
    }
  } else if (auto moved = rename_at(dir.get(), tmp, dir.get(), name); !moved) {
    // Something appeared at the name meanwhile: it is not ours to replace.
    if (moved.error().code == EEXIST) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return not_a_file();
    }
    if (!rename_unsupported(moved.error().code)) return fail(moved.error().code);
    if (auto plain = rename_at(dir.get(), tmp, dir.get(), name, AtNewName::Replace); !plain)
      return fail(plain.error().code);
  }
  ::fsync(dir.get());
  // A failed sync of the folder is not reported: the export already stands under its name.
  return {};
}

WriteFailure classify_write_error(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return WriteFailure::NoDir;
    case EACCES:
    case EPERM:
    case EROFS:
      return WriteFailure::Denied;
    case EBUSY:
    case ETXTBSY:
      return WriteFailure::Busy;
    case ENOSPC:
    // A used-up quota counts as full even when the disk itself has room.
    case EDQUOT:
      return WriteFailure::Full;
    default:
      return WriteFailure::Other;
  }
}

OsError disk_full_error() { return os_error(ENOSPC); }

}  // namespace kv::os
