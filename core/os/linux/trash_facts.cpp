#include "core/os/linux/trash_facts.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/os/file_stamp.h"
#include "core/os/linux/dirents.h"
#include "core/os/linux/stat_stamp.h"
#include "core/os/linux/trash_folders.h"
#include "core/os/linux/trash_record.h"
#include "core/os/trash.h"
#include "core/os/tree_list.h"

namespace kv::os {
namespace trash {
namespace {

// Names and inode numbers of a folder's entries, straight from the listing (no stat).
struct RawEntry {
  std::string name;
  uint64_t ino = 0;
};
std::vector<RawEntry> raw_entries(int dirfd) {
  std::vector<RawEntry> out;
  UniqueFd fd(open_at(dirfd, ".", kDirFlags));
  if (!fd.valid()) return out;
  alignas(8) static thread_local char buf[64 * 1024];
  for_each_dirent(fd.get(), buf, sizeof buf, [&](const char* name, uint64_t ino, unsigned char) {
    out.push_back({name, ino});
  });
  return out;
}

// Bytes below a folder, without following links or leaving the file system of `dev`.
uint64_t tree_bytes(int dirfd, const std::string& name, dev_t dev) {
  UniqueFd fd(open_at(dirfd, name.c_str(), kDirFlags));
  if (!fd.valid()) return 0;
  const Dir root(fd.release(), dev);
  uint64_t total = 0;
  TreeVisitor count;
  count.entry = [&](const TreeEntry& e) {
    if (e.kind != TreeKind::Dir && e.kind != TreeKind::Mount) total += e.bytes;
    return TreeStep::Go;
  };
  walk_tree(root, count);
  return total;
}

// What is known of one trash folder's content, kept between calls in this process only: the
// facts hold while neither `files/` nor `info/` changed, and an entry's size while the entry is
// the same. An inode number alone comes back for a new item once the old one is gone, so the
// whole stamp, change time included, must match.
struct CachedEntry {
  FileStamp stamp;
  uint64_t bytes = 0;
  bool same(const struct stat& st) const { return unchanged(stamp, stamp_from_stat(st)); }
};
// A folder's listing changed when its modification time did; its change time also moves for
// its own attributes, and its link count with the folders inside.
constexpr MayDiffer kListing{.link_count = true, .change_time = true};
struct CachedTrash {
  FileStamp files, info;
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

bool still_holds(const CachedTrash& ct, const FileStamp& files, const FileStamp& info) {
  return !ct.racy && unchanged(ct.files, files, kListing) && unchanged(ct.info, info, kListing);
}

// The stamps of an opened trash folder's two listings.
bool stamp_listings(const OpenTrash& t, FileStamp& files, FileStamp& info) {
  struct stat fst {
  }, ist{};
  if (::fstat(t.files.get(), &fst) != 0 || ::fstat(t.info.get(), &ist) != 0) return false;
  files = stamp_from_stat(fst);
  info = stamp_from_stat(ist);
  return true;
}

struct DirFacts {
  uint64_t items = 0, bytes = 0;
  bool current = true;
};

// What is known of one opened trash folder without counting it: the facts of the last count,
// current when neither listing changed since.
DirFacts known_dir_facts(const OpenTrash& t) {
  FileStamp files, info;
  if (!stamp_listings(t, files, info)) return {};
  FactsCache& c = facts_cache();
  std::lock_guard g(c.mutex);
  auto it = c.trashes.find(t.dir);
  if (it == c.trashes.end()) return {0, 0, false};
  return {it->second.items, it->second.bytes, still_holds(it->second, files, info)};
}

// Items whose record and entry both exist, and their bytes, of one opened trash folder.
std::pair<uint64_t, uint64_t> dir_facts(const OpenTrash& t) {
  FileStamp files, info;
  if (!stamp_listings(t, files, info)) return {0, 0};
  FactsCache& c = facts_cache();
  CachedTrash old;
  std::unordered_map<std::string, CachedEntry> seeds;
  {
    std::unique_lock g(c.mutex);
    while (c.counting.count(t.dir)) c.counted.wait(g);
    auto it = c.trashes.find(t.dir);
    if (it != c.trashes.end()) {
      const CachedTrash& ct = it->second;
      if (still_holds(ct, files, info)) return {ct.items, ct.bytes};
      if (ct.files.dev == files.dev && ct.files.ino == files.ino) old = ct;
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
  now.files = files;
  now.info = info;
  // Times come from the kernel's coarse clock; a change within a few of its ticks of the
  // reading could keep the same time, so only a reading taken well after it is trusted.
  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  const int64_t newest = std::max(files.mtime_ns, info.mtime_ns);
  now.racy = int64_t{clock.tv_sec} * 1'000'000'000 + clock.tv_nsec - newest < 200'000'000;
  std::unordered_map<std::string, uint64_t> in_files;
  for (auto& e : raw_entries(t.files.get())) in_files.emplace(std::move(e.name), e.ino);
  for (auto& e : raw_entries(t.info.get())) {
    auto name = item_of_record(e.name);
    if (!name || !in_files.count(*name)) continue;
    struct stat st {};
    if (!present_at(t.files.get(), *name, &st)) continue;
    CachedEntry ce;
    // What is already known of an entry spares the walk of a folder.
    if (auto k = old.entries.find(*name); k != old.entries.end() && k->second.same(st)) {
      ce = k->second;
    } else if (auto sd = seeds.find(*name); sd != seeds.end() && sd->second.same(st)) {
      ce = sd->second;
    } else {
      ce = {stamp_from_stat(st),
            S_ISDIR(st.st_mode) ? tree_bytes(t.files.get(), *name, static_cast<dev_t>(files.dev))
                                : static_cast<uint64_t>(st.st_size)};
    }
    ++now.items;
    now.bytes += ce.bytes;
    now.entries.emplace(std::move(*name), ce);
  }
  std::lock_guard g(c.mutex);
  const std::pair<uint64_t, uint64_t> out{now.items, now.bytes};
  c.trashes[t.dir] = std::move(now);
  return out;
}

}  // namespace

void seed_facts(const std::string& trash_dir, const std::string& name, const struct stat& st,
                uint64_t bytes) {
  FactsCache& c = facts_cache();
  std::lock_guard g(c.mutex);
  c.seeds[trash_dir][name] = CachedEntry{stamp_from_stat(st), bytes};
}

}  // namespace trash

TrashFacts trash_facts(const std::string& mount_point) {
  TrashFacts f;
  auto trashes = trash::serving_trashes(mount_point, false);
  for (auto& t : trashes) {
    auto [items, bytes] = trash::dir_facts(t);
    f.items += items;
    f.bytes += bytes;
  }
  if (trashes.empty()) f.disabled = !trash::trash_can_be_made(mount_point);
  return f;
}

TrashFacts trash_facts_known(const std::string& mount_point) {
  TrashFacts f;
  auto trashes = trash::serving_trashes(mount_point, false);
  for (auto& t : trashes) {
    trash::DirFacts d = trash::known_dir_facts(t);
    f.items += d.items;
    f.bytes += d.bytes;
    f.current = f.current && d.current;
  }
  if (trashes.empty()) f.disabled = !trash::trash_can_be_made(mount_point);
  return f;
}

}  // namespace kv::os
