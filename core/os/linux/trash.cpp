#include "core/os/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/os/linux/dirents.h"
#include "core/os/paths.h"

namespace kv::os {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kInfoExt = ".trashinfo";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

int openat_retry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dirfd, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<uint64_t> mnt_id_at(int dirfd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
  return sx.stx_mnt_id;
}

// The mount id of the nearest existing folder on the way to `path` (the home trash need not
// exist yet to know which file system it would be on).
std::optional<uint64_t> mnt_id_of_nearest(std::string path) {
  for (;;) {
    if (auto id = mnt_id_at(AT_FDCWD, path.c_str(), 0)) return id;
    if (errno != ENOENT || path.size() <= 1) return std::nullopt;
    auto slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::string decode_mount_field(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct MountLine {
  uint64_t id = 0;
  std::string mount_point;
  bool read_only = false;
};

std::vector<MountLine> read_mount_ids() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<MountLine> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devno, root, mp, opts;
    if (!(ls >> id >> parent >> devno >> root >> mp >> opts)) continue;
    MountLine m;
    m.id = std::strtoull(id.c_str(), nullptr, 10);
    m.mount_point = decode_mount_field(mp);
    m.read_only = opts == "ro" || opts.rfind("ro,", 0) == 0;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<MountLine> mount_by_id(uint64_t id) {
  for (auto& m : read_mount_ids())
    if (m.id == id) return m;
  return std::nullopt;
}

std::string home_trash_path() { return data_base() + "/Trash"; }

// A trash folder opened for use, with its two subfolders.
struct OpenTrash {
  std::string dir;
  std::string topdir;  // empty for the home trash, whose records hold absolute paths
  Fd files;
  Fd info;
};

// Opens (and with `create`, makes) `files/` and `info/` inside an opened trash folder.
bool open_subdirs(int trash_fd, OpenTrash& t, bool create) {
  for (auto [name, slot] : {std::pair{"files", &t.files}, std::pair{"info", &t.info}}) {
    if (create && ::mkdirat(trash_fd, name, 0700) != 0 && errno != EEXIST) return false;
    Fd fd(openat_retry(trash_fd, name, kDirFlags));
    if (!fd.ok()) return false;
    *slot = std::move(fd);
  }
  return true;
}

// A folder of this user, not a link (the rules for a per-user trash inside a shared place).
bool owned_dir(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<OpenTrash> open_home_trash(bool create) {
  std::string dir = home_trash_path();
  if (create && create_directories(dir).has_value()) ::chmod(dir.c_str(), 0700);
  auto d = open_dir(dir);
  if (!d) return std::nullopt;
  OpenTrash t;
  t.dir = dir;
  if (!open_subdirs(d->fd(), t, create)) return std::nullopt;
  return t;
}

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The per-user trash folders of a file system's top folder: the shared sticky `.Trash/$uid`
// first, then `.Trash-$uid`.
std::vector<OpenTrash> open_topdir_trashes(const std::string& topdir, bool create) {
  std::vector<OpenTrash> out;
  auto top = open_dir(topdir);
  if (!top) return out;
  const std::string uid = std::to_string(::geteuid());
  Fd shared(openat_retry(top->fd(), ".Trash", kDirFlags));
  struct stat st {};
  if (shared.ok() && ::fstat(shared.get(), &st) == 0 && (st.st_mode & S_ISVTX)) {
    if (create) ::mkdirat(shared.get(), uid.c_str(), 0700);
    Fd mine(openat_retry(shared.get(), uid.c_str(), kDirFlags));
    OpenTrash t;
    if (mine.ok() && owned_dir(mine.get()) && open_subdirs(mine.get(), t, create)) {
      t.dir = join(topdir, ".Trash/" + uid);
      t.topdir = topdir;
      out.push_back(std::move(t));
    }
  }
  const std::string own = ".Trash-" + uid;
  if (create) ::mkdirat(top->fd(), own.c_str(), 0700);
  Fd mine(openat_retry(top->fd(), own.c_str(), kDirFlags));
  OpenTrash t;
  if (mine.ok() && owned_dir(mine.get()) && open_subdirs(mine.get(), t, create)) {
    t.dir = join(topdir, own);
    t.topdir = topdir;
    out.push_back(std::move(t));
  }
  return out;
}

// The trash folders that serve the drive at `mount_point`: the home trash when it lies on that
// file system, and the drive's own per-user ones.
std::vector<OpenTrash> serving_trashes(const std::string& mount_point, bool create) {
  std::vector<OpenTrash> out;
  auto mp_id = mnt_id_at(AT_FDCWD, mount_point.c_str(), 0);
  if (!mp_id) return out;
  if (mnt_id_of_nearest(home_trash_path()) == mp_id)
    if (auto h = open_home_trash(create)) out.push_back(std::move(*h));
  for (auto& t : open_topdir_trashes(mount_point, create)) {
    bool dup = false;
    for (auto& o : out) dup = dup || o.dir == t.dir;
    if (!dup) out.push_back(std::move(t));
  }
  return out;
}

std::string deletion_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The name in `files/` for the n-th try: the item's own name, then "name.2", "name.3", ...
// kept short enough that the record's name (".trashinfo" added) is a valid name.
std::string candidate_name(const std::string& base, unsigned n) {
  std::string stem = base.substr(0, 200);
  return n == 1 ? stem : stem + "." + std::to_string(n);
}

bool lexically_under(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

void seed_facts(const std::string& trash_dir, const std::string& name, const struct stat& st,
                uint64_t bytes);

// A record written for an item that has not moved yet.
struct Claim {
  std::string cand;  // the item's name in `files/`
  std::string info_name;
};

TrashError os_failure(OsError e) { return TrashError{TrashError::Kind::Os, std::move(e), {}}; }

// Writes the record of the item under the first free name from the n-th try on; not synced.
std::expected<Claim, TrashError> claim_record(OpenTrash& t, const std::string& name,
                                              const std::string& path, const TrashFault& fault,
                                              unsigned& n) {
  auto fake = [&](const char* call) { return fault ? fault(call) : 0; };
  std::string recorded = path;
  if (!t.topdir.empty() && lexically_under(path, t.topdir))
    recorded = t.topdir == "/" ? path.substr(1) : path.substr(t.topdir.size() + 1);
  const std::string text = "[Trash Info]\nPath=" + trash_path_encode(recorded) +
                           "\nDeletionDate=" + deletion_date_now() + "\n";
  for (; n < 100000; ++n) {
    Claim c{candidate_name(name, n), candidate_name(name, n) + std::string(kInfoExt)};
    Fd info(openat_retry(t.info.get(), c.info_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.ok()) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_failure(last_error()));
    }
    std::expected<void, OsError> w;
    if (int f = fake("write"))
      w = std::unexpected(os_error(f));
    else
      w = write_all(info.get(), text);
    int closed = ::close(info.release());
    int close_err = errno;
    if (!w || closed != 0) {
      OsError e = w ? os_error(close_err) : w.error();
      ::unlinkat(t.info.get(), c.info_name.c_str(), 0);
      return std::unexpected(os_failure(e));
    }
    return c;
  }
  return std::unexpected(os_failure(os_error(EEXIST)));
}

// The record is the intent: it must be on the disk before the item moves, or a crash could
// leave an item in `files/` that nothing describes. Synced records of one batch share the
// file system's commit, so the later ones cost little. A failure takes the record back.
std::expected<void, TrashError> sync_record(const OpenTrash& t, const Claim& c) {
  Fd fd(openat_retry(t.info.get(), c.info_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok() && ::fsync(fd.get()) == 0) return {};
  OsError e = last_error();
  ::unlinkat(t.info.get(), c.info_name.c_str(), 0);
  return std::unexpected(os_failure(e));
}

// Moves the item under its claimed name; its record is taken back when the move fails.
std::expected<TrashEntry, TrashError> move_claimed(OpenTrash& t, const Dir& parent,
                                                   const std::string& name, const std::string& path,
                                                   const Claim& c, const TrashFault& fault,
                                                   std::optional<uint64_t> folder_bytes) {
  int moved_err = fault ? fault("rename") : 0;
  if (!moved_err && ::renameat2(parent.fd(), name.c_str(), t.files.get(), c.cand.c_str(),
                                RENAME_NOREPLACE) == 0) {
    // The move changed the item's change time: it is looked at in its new place.
    struct stat moved {};
    if (folder_bytes &&
        ::fstatat(t.files.get(), c.cand.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(moved.st_mode))
      seed_facts(t.dir, c.cand, moved, *folder_bytes);
    return TrashEntry{t.dir, c.cand, path, std::time(nullptr)};
  }
  OsError e = moved_err ? os_error(moved_err) : last_error();
  ::unlinkat(t.info.get(), c.info_name.c_str(), 0);
  return std::unexpected(os_failure(e));
}

std::expected<TrashEntry, TrashError> put_into(OpenTrash& t, const Dir& parent,
                                               const std::string& name, const std::string& path,
                                               const TrashFault& fault,
                                               std::optional<uint64_t> folder_bytes) {
  for (unsigned n = 1;; ++n) {
    auto c = claim_record(t, name, path, fault, n);
    if (!c) return std::unexpected(c.error());
    if (auto synced = sync_record(t, *c); !synced) return std::unexpected(synced.error());
    auto moved = move_claimed(t, parent, name, path, *c, fault, folder_bytes);
    // A name in `files/` without a record (another program's leftover) is passed over.
    if (moved || moved.error().os.code != EEXIST) return moved;
  }
}

std::string read_small(int dirfd, const std::string& name) {
  Fd fd(openat_retry(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > 65536) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> out;
  Fd dup(openat_retry(dirfd, ".", kDirFlags));
  if (!dup.ok()) return out;
  Dir d(::dup(dup.get()), 0);
  (void)list_dir(d, [&](const DirEntry& e) { out.emplace_back(e.name); });
  return out;
}

bool present_at(int dirfd, const std::string& name, struct stat* st = nullptr) {
  struct stat tmp {};
  return ::fstatat(dirfd, name.c_str(), st ? st : &tmp, AT_SYMLINK_NOFOLLOW) == 0;
}

// Bytes below a folder, without following links or leaving its file system.
uint64_t tree_bytes(int dirfd, const std::string& name, dev_t dev) {
  Fd fd(openat_retry(dirfd, name.c_str(), kDirFlags));
  if (!fd.ok()) return 0;
  uint64_t total = 0;
  for (auto& n : names_in(fd.get())) {
    struct stat st {};
    if (!present_at(fd.get(), n, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev == dev) total += tree_bytes(fd.get(), n, dev);
    } else {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

// Removes an entry and everything below it, links as links, never entering another file
// system and never clearing a flag that forbids the removal. Returns the first failure.
std::expected<void, OsError> remove_tree_at(int dirfd, const std::string& name, dev_t dev) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::expected<void, OsError>{} : std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(last_error());
    return {};
  }
  if (st.st_dev != dev) return std::unexpected(os_error(EXDEV));
  std::expected<void, OsError> first{};
  {
    Fd fd(openat_retry(dirfd, name.c_str(), kDirFlags));
    if (!fd.ok()) return std::unexpected(last_error());
    for (auto& n : names_in(fd.get())) {
      auto r = remove_tree_at(fd.get(), n, dev);
      if (!r && first) first = r;
    }
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first)
    first = std::unexpected(last_error());
  return first;
}

std::optional<TrashEntry> read_entry(const OpenTrash& t, const std::string& info_name,
                                     bool orphans = false) {
  if (info_name.size() <= kInfoExt.size() ||
      info_name.compare(info_name.size() - kInfoExt.size(), kInfoExt.size(), kInfoExt) != 0)
    return std::nullopt;
  std::string name = info_name.substr(0, info_name.size() - kInfoExt.size());
  const bool present = present_at(t.files.get(), name);
  if (!present && !orphans) return std::nullopt;
  std::istringstream in(read_small(t.info.get(), info_name));
  std::string line;
  bool header = false;
  std::optional<std::string> path;
  int64_t when = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      header = line == "[Trash Info]";
      continue;
    }
    if (!header) continue;
    if (line.starts_with("Path=") && !path) {
      if (auto p = trash_path_decode(std::string_view(line).substr(5)); p && !p->empty()) path = *p;
    } else if (line.starts_with("DeletionDate=")) {
      std::tm tm{};
      tm.tm_isdst = -1;
      const char* end = ::strptime(line.c_str() + 13, "%Y-%m-%dT%H:%M:%S", &tm);
      if (end) when = std::max<int64_t>(0, static_cast<int64_t>(std::mktime(&tm)));
    }
  }
  if (!path) return std::nullopt;
  std::string original = *path;
  if (original[0] != '/') {
    if (t.topdir.empty()) return std::nullopt;
    original = join(t.topdir, original);
  }
  return TrashEntry{t.dir, name, original, when, present};
}

// Names and inode numbers of a folder's entries, straight from the listing (no stat).
struct RawEntry {
  std::string name;
  uint64_t ino = 0;
};
std::vector<RawEntry> raw_entries(int dirfd) {
  std::vector<RawEntry> out;
  Fd fd(openat_retry(dirfd, ".", kDirFlags));
  if (!fd.ok()) return out;
  alignas(8) static thread_local char buf[64 * 1024];
  for_each_dirent(fd.get(), buf, sizeof buf, [&](const char* name, uint64_t ino, unsigned char) {
    out.push_back({name, ino});
  });
  return out;
}

// What is known of one trash folder's content, kept between calls: the facts hold while
// neither `files/` nor `info/` changed, and an entry's size holds while its inode is the same.
struct TimeStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const TimeStamp&) const = default;
};
// An entry is the same while its inode and its change time are: an inode number alone comes
// back for a new item once the old one is gone.
struct CachedEntry {
  uint64_t ino = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0;
  uint64_t bytes = 0;
  bool same(const struct stat& st) const {
    return ino == st.st_ino && ctime_sec == st.st_ctim.tv_sec && ctime_nsec == st.st_ctim.tv_nsec;
  }
};
CachedEntry entry_of(const struct stat& st, uint64_t bytes) {
  return {st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, bytes};
}
struct CachedTrash {
  uint64_t files_dev = 0, files_ino = 0, info_ino = 0;
  TimeStamp files_mtime, info_mtime;
  // A change within the same clock tick as the reading leaves the time unchanged, so a
  // reading taken that close to a change is never trusted as unchanged.
  bool racy = true;
  uint64_t items = 0, bytes = 0;
  std::unordered_map<std::string, CachedEntry> entries;
};
struct FactsCache {
  std::mutex mutex;
  std::map<std::string, CachedTrash> trashes;
  // Trash folders being counted now: a second caller waits for that count instead of walking
  // the same folders beside it.
  std::set<std::string> counting;
  std::condition_variable counted;
  // Sizes of folders this process moved in, by trash folder and name, for the next count.
  std::map<std::string, std::unordered_map<std::string, CachedEntry>> seeds;
};
FactsCache& facts_cache() {
  static FactsCache* c = new FactsCache;  // never destroyed: detached jobs may still use it
  return *c;
}

TimeStamp mtime_of(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

void seed_facts(const std::string& trash_dir, const std::string& name, const struct stat& st,
                uint64_t bytes) {
  FactsCache& c = facts_cache();
  std::lock_guard g(c.mutex);
  c.seeds[trash_dir][name] = entry_of(st, bytes);
}

bool still_holds(const CachedTrash& ct, const struct stat& fst, const struct stat& ist) {
  return !ct.racy && ct.files_dev == fst.st_dev && ct.files_ino == fst.st_ino &&
         ct.info_ino == ist.st_ino && ct.files_mtime == mtime_of(fst) &&
         ct.info_mtime == mtime_of(ist);
}

struct DirFacts {
  uint64_t items = 0, bytes = 0;
  bool current = true;
};

// What is known of one opened trash folder without counting it: the facts of the last count,
// current when neither listing changed since.
DirFacts known_dir_facts(const OpenTrash& t) {
  struct stat fst {
  }, ist{};
  if (::fstat(t.files.get(), &fst) != 0 || ::fstat(t.info.get(), &ist) != 0) return {};
  FactsCache& c = facts_cache();
  std::lock_guard g(c.mutex);
  auto it = c.trashes.find(t.dir);
  if (it == c.trashes.end()) return {0, 0, false};
  return {it->second.items, it->second.bytes, still_holds(it->second, fst, ist)};
}

// Items whose record and entry both exist, and their bytes, of one opened trash folder.
std::pair<uint64_t, uint64_t> dir_facts(const OpenTrash& t) {
  struct stat fst {
  }, ist{};
  if (::fstat(t.files.get(), &fst) != 0 || ::fstat(t.info.get(), &ist) != 0) return {0, 0};
  FactsCache& c = facts_cache();
  CachedTrash old;
  std::unordered_map<std::string, CachedEntry> seeds;
  {
    std::unique_lock g(c.mutex);
    while (c.counting.count(t.dir)) c.counted.wait(g);
    auto it = c.trashes.find(t.dir);
    if (it != c.trashes.end()) {
      const CachedTrash& ct = it->second;
      if (still_holds(ct, fst, ist)) return {ct.items, ct.bytes};
      if (ct.files_dev == fst.st_dev && ct.files_ino == fst.st_ino) old = ct;
    }
    if (auto s = c.seeds.find(t.dir); s != c.seeds.end()) {
      seeds = std::move(s->second);
      c.seeds.erase(s);
    }
    c.counting.insert(t.dir);
  }
  // Whatever ends the count, the folder is free again for the callers waiting on it.
  struct Done {
    FactsCache& c;
    const std::string& dir;
    ~Done() {
      {
        std::lock_guard g(c.mutex);
        c.counting.erase(dir);
      }
      c.counted.notify_all();
    }
  } done{c, t.dir};
  CachedTrash now;
  now.files_dev = fst.st_dev;
  now.files_ino = fst.st_ino;
  now.info_ino = ist.st_ino;
  now.files_mtime = mtime_of(fst);
  now.info_mtime = mtime_of(ist);
  // Times come from the kernel's coarse clock; a change within a few of its ticks of the
  // reading could keep the same time, so only a reading taken well after it is trusted.
  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  auto ns = [](int64_t sec, int64_t nsec) { return sec * 1'000'000'000 + nsec; };
  const int64_t newest = std::max(ns(fst.st_mtim.tv_sec, fst.st_mtim.tv_nsec),
                                  ns(ist.st_mtim.tv_sec, ist.st_mtim.tv_nsec));
  now.racy = ns(clock.tv_sec, clock.tv_nsec) - newest < 200'000'000;
  std::unordered_map<std::string, uint64_t> files;
  for (auto& e : raw_entries(t.files.get())) files.emplace(std::move(e.name), e.ino);
  for (auto& e : raw_entries(t.info.get())) {
    if (e.name.size() <= kInfoExt.size() || !e.name.ends_with(kInfoExt)) continue;
    std::string name = e.name.substr(0, e.name.size() - kInfoExt.size());
    if (!files.count(name)) continue;
    struct stat st {};
    if (!present_at(t.files.get(), name, &st)) continue;
    CachedEntry ce;
    // What is already known of an entry spares the walk of a folder.
    if (auto k = old.entries.find(name); k != old.entries.end() && k->second.same(st)) {
      ce = k->second;
    } else if (auto sd = seeds.find(name); sd != seeds.end() && sd->second.same(st)) {
      ce = sd->second;
    } else {
      ce = entry_of(st, S_ISDIR(st.st_mode) ? tree_bytes(t.files.get(), name, fst.st_dev)
                                            : static_cast<uint64_t>(st.st_size));
    }
    ++now.items;
    now.bytes += ce.bytes;
    now.entries.emplace(std::move(name), ce);
  }
  std::lock_guard g(c.mutex);
  const std::pair<uint64_t, uint64_t> out{now.items, now.bytes};
  c.trashes[t.dir] = std::move(now);
  return out;
}
}  // namespace

std::string trash_path_encode(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::expected<std::string, OsError> trash_path_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || val(text[i + 1]) < 0 || val(text[i + 2]) < 0)
      return std::unexpected(os_error(EINVAL));
    out.push_back(static_cast<char>(val(text[i + 1]) * 16 + val(text[i + 2])));
    i += 2;
  }
  return out;
}

struct TrashBatch::Impl {
  std::expected<OpenTrash*, TrashError> trash_for(const Dir& parent, const std::string& name);
  bool looked_home = false;
  std::optional<uint64_t> home_mnt;
  bool opened_home = false;
  std::optional<OpenTrash> home;
  std::map<uint64_t, std::vector<OpenTrash>> topdirs;  // usable trashes by mount id
};

TrashBatch::TrashBatch() : impl_(std::make_unique<Impl>()) {}
TrashBatch::~TrashBatch() = default;

std::expected<OpenTrash*, TrashError> TrashBatch::Impl::trash_for(const Dir& parent,
                                                                  const std::string& name) {
  struct statx sx {};
  if (::statx(parent.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
              &sx) != 0)
    return std::unexpected(os_failure(last_error()));
  // A mount point cannot move, and its own file system's trash must not be made for it.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return std::unexpected(os_failure(os_error(EBUSY)));
  if (!(sx.stx_mask & STATX_MNT_ID)) return std::unexpected(os_failure(os_error(ENOTSUP)));
  const std::optional<uint64_t> item_mnt = sx.stx_mnt_id;
  auto none = [] {
    return std::unexpected(TrashError{TrashError::Kind::NoTrash, os_error(ENOENT), {}});
  };
  if (!looked_home) {
    home_mnt = mnt_id_of_nearest(home_trash_path());
    looked_home = true;
  }
  if (home_mnt == item_mnt) {
    if (!opened_home) {
      home = open_home_trash(true);
      opened_home = true;
    }
    if (home) return &*home;
    return none();
  }
  auto found = topdirs.find(*item_mnt);
  if (found == topdirs.end()) {
    std::vector<OpenTrash> usable;
    if (auto m = mount_by_id(*item_mnt); m && !m->read_only)
      for (auto& t : open_topdir_trashes(m->mount_point, true))
        // A folder of another file system under the top folder's name would make the rename
        // fail.
        if (mnt_id_at(t.files.get(), "", AT_EMPTY_PATH) == item_mnt) usable.push_back(std::move(t));
    found = topdirs.emplace(*item_mnt, std::move(usable)).first;
  }
  if (!found->second.empty()) return &found->second.front();
  return none();
}

std::expected<TrashEntry, TrashError> TrashBatch::put_at(const Dir& parent, const std::string& name,
                                                         const std::string& path,
                                                         const TrashFault& fault,
                                                         std::optional<uint64_t> folder_bytes) {
  auto t = impl_->trash_for(parent, name);
  if (!t) return std::unexpected(t.error());
  return put_into(**t, parent, name, path, fault, folder_bytes);
}

std::vector<std::expected<TrashEntry, TrashError>> TrashBatch::put_many(
    const std::vector<TrashItem>& items, const TrashFault& fault) {
  std::vector<std::expected<TrashEntry, TrashError>> out(
      items.size(), std::unexpected(os_failure(os_error(EINVAL))));
  struct Pending {
    OpenTrash* trash = nullptr;
    Claim claim;
    bool claimed = false;
  };
  std::vector<Pending> pending(items.size());
  // Every record first, then their syncs (one commit of the file system for all), then the moves.
  for (size_t i = 0; i < items.size(); ++i) {
    auto t = impl_->trash_for(*items[i].parent, items[i].name);
    if (!t) {
      out[i] = std::unexpected(t.error());
      continue;
    }
    unsigned n = 1;
    auto c = claim_record(**t, items[i].name, items[i].path, fault, n);
    if (!c) {
      out[i] = std::unexpected(c.error());
      continue;
    }
    pending[i] = {*t, std::move(*c), true};
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!pending[i].claimed) continue;
    if (auto synced = sync_record(*pending[i].trash, pending[i].claim); !synced) {
      out[i] = std::unexpected(synced.error());
      pending[i].claimed = false;
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!pending[i].claimed) continue;
    const TrashItem& it = items[i];
    out[i] = move_claimed(*pending[i].trash, *it.parent, it.name, it.path, pending[i].claim, fault,
                          it.folder_bytes);
    if (!out[i] && out[i].error().os.code == EEXIST)
      out[i] = put_into(*pending[i].trash, *it.parent, it.name, it.path, fault, it.folder_bytes);
  }
  return out;
}

std::expected<TrashEntry, TrashError> trash_put_at(const Dir& parent, const std::string& name,
                                                   const std::string& path,
                                                   const TrashFault& fault) {
  return TrashBatch().put_at(parent, name, path, fault);
}

std::expected<TrashEntry, TrashError> trash_put(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash == path.size() - 1)
    return std::unexpected(TrashError{TrashError::Kind::Os, os_error(EINVAL)});
  auto parent = open_dir(slash == 0 ? "/" : path.substr(0, slash));
  if (!parent) return std::unexpected(TrashError{TrashError::Kind::Os, parent.error()});
  return trash_put_at(*parent, path.substr(slash + 1), path);
}

namespace {

// Whether a drive without a usable trash could have one made: when the home trash shares its
// file system, or the drive is writable and its per-user name is not taken by something else.
bool trash_can_be_made(const std::string& mount_point) {
  auto mp_id = mnt_id_at(AT_FDCWD, mount_point.c_str(), 0);
  if (!mp_id) return false;
  if (mnt_id_of_nearest(home_trash_path()) == mp_id) return true;
  struct statvfs vfs {};
  struct stat st {};
  std::string own = join(mount_point, ".Trash-" + std::to_string(::geteuid()));
  return ::statvfs(mount_point.c_str(), &vfs) == 0 && !(vfs.f_flag & ST_RDONLY) &&
         ::access(mount_point.c_str(), W_OK) == 0 && ::lstat(own.c_str(), &st) != 0 &&
         errno == ENOENT;
}

}  // namespace

TrashFacts trash_facts(const std::string& mount_point) {
  TrashFacts f;
  auto trashes = serving_trashes(mount_point, false);
  for (auto& t : trashes) {
    auto [items, bytes] = dir_facts(t);
    f.items += items;
    f.bytes += bytes;
  }
  if (trashes.empty()) f.disabled = !trash_can_be_made(mount_point);
  return f;
}

TrashFacts trash_facts_known(const std::string& mount_point) {
  TrashFacts f;
  auto trashes = serving_trashes(mount_point, false);
  for (auto& t : trashes) {
    DirFacts d = known_dir_facts(t);
    f.items += d.items;
    f.bytes += d.bytes;
    f.current = f.current && d.current;
  }
  if (trashes.empty()) f.disabled = !trash_can_be_made(mount_point);
  return f;
}

std::vector<TrashEntry> trash_list(const std::string& mount_point, bool orphans) {
  std::vector<TrashEntry> out;
  for (auto& t : serving_trashes(mount_point, false))
    for (auto& info_name : names_in(t.info.get()))
      if (auto e = read_entry(t, info_name, orphans)) out.push_back(std::move(*e));
  return out;
}

std::expected<void, OsError> trash_drop_orphan(const TrashEntry& entry) {
  auto info = open_dir(entry.trash_dir + "/info");
  if (!info) return std::unexpected(info.error());
  auto files = open_dir(entry.trash_dir + "/files");
  if (!files) return std::unexpected(files.error());
  if (present_at(files->fd(), entry.name)) return std::unexpected(os_error(EEXIST));
  if (::unlinkat(info->fd(), (entry.name + std::string(kInfoExt)).c_str(), 0) != 0 &&
      errno != ENOENT)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> trash_empty(const std::string& mount_point) {
  std::expected<void, OsError> first{};
  for (auto& t : serving_trashes(mount_point, false)) {
    struct stat files_st {};
    if (::fstat(t.files.get(), &files_st) != 0) continue;
    for (auto& n : names_in(t.files.get())) {
      auto r = remove_tree_at(t.files.get(), n, files_st.st_dev);
      if (!r && first) first = r;
    }
    // Records go only once their item is gone, so what stayed can still be restored.
    for (auto& n : names_in(t.info.get())) {
      if (!n.ends_with(kInfoExt)) continue;
      if (!present_at(t.files.get(), n.substr(0, n.size() - kInfoExt.size())))
        ::unlinkat(t.info.get(), n.c_str(), 0);
    }
    auto top = open_dir(t.dir);
    if (top) ::unlinkat(top->fd(), "directorysizes", 0);
  }
  return first;
}

std::expected<void, TrashError> trash_restore(const TrashEntry& entry,
                                              const std::string& trusted_root) {
  auto fail = [](int code, std::string at = {}) {
    return std::unexpected(TrashError{TrashError::Kind::Os, os_error(code), std::move(at)});
  };
  const std::string& dest = entry.original_path;
  const std::string root = trusted_root.size() > 1 && trusted_root.back() == '/'
                               ? trusted_root.substr(0, trusted_root.size() - 1)
                               : trusted_root;
  if (dest.empty() || dest[0] != '/' || dest.back() == '/' || root.empty() || root[0] != '/' ||
      !lexically_under(dest, root))
    return fail(EINVAL);
  // The trusted folder itself is opened as it is named (links above it kept); it is made when
  // it went too, as a scan root that was deleted whole.
  auto dir = open_dir(root);
  if (!dir && dir.error().code == ENOENT && create_directories(root)) dir = open_dir(root);
  if (!dir) return fail(dir.error().code, dir.error().code == ENOENT ? "" : root);
  struct stat root_st {};
  if (::fstat(dir->fd(), &root_st) != 0) return fail(errno, root);
  Fd cur(::dup(dir->fd()));
  if (!cur.ok()) return fail(errno);
  std::string rel = root == "/" ? dest.substr(1) : dest.substr(root.size() + 1);
  std::string at = root;
  for (size_t pos = 0;;) {
    const size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) {
      rel = rel.substr(pos);
      break;
    }
    const std::string comp = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == "." || comp == "..") return fail(EINVAL);
    at = join(at, comp);
    Fd next(openat_retry(cur.get(), comp.c_str(), kDirFlags));
    if (!next.ok() && errno == ENOENT) {
      if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno, at);
      next = Fd(openat_retry(cur.get(), comp.c_str(), kDirFlags));
    }
    // A link (ELOOP), a file (ENOTDIR) or another file system where a folder was is never
    // gone through: the item would land somewhere the user did not put it.
    if (!next.ok()) return fail(errno == ENOENT ? ENOENT : errno, at);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(errno, at);
    if (st.st_dev != root_st.st_dev) return fail(EXDEV, at);
    cur = std::move(next);
  }
  if (rel.empty() || rel == "." || rel == "..") return fail(EINVAL);
  if (present_at(cur.get(), rel)) return fail(EEXIST);
  auto files = open_dir(entry.trash_dir + "/files");
  if (!files) return fail(files.error().code);
  if (::renameat2(files->fd(), entry.name.c_str(), cur.get(), rel.c_str(), RENAME_NOREPLACE) != 0)
    return fail(errno);
  if (auto info = open_dir(entry.trash_dir + "/info"))
    ::unlinkat(info->fd(), (entry.name + std::string(kInfoExt)).c_str(), 0);
  return {};
}

}  // namespace kv::os
