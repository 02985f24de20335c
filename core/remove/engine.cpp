/*
 * Runs the two deletion engines behind engine.h. For the trash, recycle_items walks the run's
 * items in order, sends files in batches whose size follows the measured time and folders singly,
 * then looks at each item through the folders opened for that move to decide its outcome. For
 * good, delete_permanently lists a folder once, removes its files on the TBB pool, then removes
 * the folders level by level from the deepest. Both take the stop flag by reference and read it
 * between steps, so work already begun is finished and reported.
 */
#include "core/remove/engine.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/test_hooks.h"
#include "core/frame/wtf8.h"
#include "core/os/paths.h"
#include "core/os/procs.h"
#include "core/os/remove.h"
#include "core/os/test_fault.h"
#include "core/os/trash.h"
#include "core/os/volumes.h"
#include "core/remove/reasons.h"
#include "core/remove/stand_in_trash.h"

namespace kv::remove {

std::atomic<bool> delete_stop_flag{false};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Relaxed is enough because the flag publishes no other data: a thread that sees it late only
// handles a little more work before it ends.
bool stopping(const std::atomic<bool>& stop) { return stop.load(std::memory_order_relaxed); }

void pause_ms(uint64_t ms) {
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What follows the last slash, or the whole path when there is none; a path ending in a slash
// gives an empty name.
std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of the containing folder: "/a/b/c" gives "b". An entry directly under "/" and a path
// without a slash both give an empty string.
std::string parent_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "";
  return last_component(path.substr(0, slash));
}

// The listing shared by list_for_removal and the permanent engine: progress through `on_count`, the
// slow-listing hook, and the stop flag read before each folder.
struct Lister {
  const std::atomic<bool>& stop;
  const std::function<void(uint64_t)>& on_count;
  uint64_t slow_ms = test_hook_millis("KORVANTEL_TEST_SLOW_LIST_MS").value_or(0);
  // The count last reported and when; both move only when a report is sent, so small steps add up
  // until one of the limits is met.
  uint64_t last = 0;
  SteadyClock::time_point since = SteadyClock::now();

  bool next(uint64_t files) {
    if (stopping(stop)) return false;
    pause_ms(slow_ms);
    auto now = SteadyClock::now();
    // With 500 reported last, 1000 files report at once, while 620 report only when 200 ms have
    // passed since then. An unchanged count is not sent again, however long the listing takes.
    if (files >= last + 500 || (files > last && now - since >= std::chrono::milliseconds(200))) {
      if (on_count) on_count(files);
      last = files;
      since = now;
    }
    return true;
  }
};

// The folder's listing; none when the item is not a real folder on its parent's file system.
std::optional<os::RemovalTree> list_item(const std::string& root, const std::string& path,
                                         const std::atomic<bool>& stop,
                                         const std::function<void(uint64_t)>& on_count) {
  // Stays empty when the item cannot be reached or looked at, is not a folder, or is on another
  // file system. Callers treat all of these alike, as nothing to list.
  std::optional<os::RemovalTree> tree;
  if (auto place = os::ItemPlace::reach(root, path)) {
    auto facts = place->look();
    if (facts && facts->dir && !facts->foreign) {
      Lister lister{stop, on_count};
      tree =
          os::RemovalTree::list(*place, *facts, [&](uint64_t files) { return lister.next(files); });
    }
  }
  // The closing report skips the Lister's limits, so the receiver gets the final count, or 0
  // without a tree, even when the last few files were too few to be reported.
  if (on_count) on_count(tree ? tree->files().size() : 0);
  return tree;
}

// Tells an untouched folder from one partly emptied by listing it again. Planned with 10 files and
// 1000 bytes, and now holding 4 files and 300 bytes, it is Partial with 700 bytes done; with all
// 10 still there it is Failed. Should the remaining bytes exceed the planned size, the done bytes
// are 0, since the unsigned subtraction would wrap.
ItemOutcome left_outcome(const DeleteItem& item, const std::string& reason) {
  // An item that cannot be reached or looked at again was not touched as far as anyone can
  // tell: it is left, never counted as partly done.
  auto place = os::ItemPlace::reach(item.root, item.path);
  if (!place || !place->look()) return outcome::Failed{reason};
  auto [files_left, bytes_left] = count_left(item.root, item.path);
  if (files_left < item.files)
    return outcome::Partial{reason, files_left, bytes_left,
                            bytes_left > item.size ? 0 : item.size - bytes_left, 0};
  return outcome::Failed{reason};
}

// The holders' names for a message that quotes each of them.
std::string joined(const std::vector<std::string>& apps) {
  std::string out, sep = translate("del.appSep");
  for (size_t i = 0; i < apps.size(); ++i) out += (i ? sep : "") + apps[i];
  return out;
}

// Why a folder the trash could not take is still there.
std::optional<std::string> folder_refusal(const DeleteItem& item, const RecycleResult& r) {
  // No usable trash is tested before the error code, because it is a reason of its own whatever
  // the code says. None as the answer sends recycle_items on to left_outcome, which counts what
  // remains.
  if (r.no_trash) return translate("del.why.noTrash");
  const std::string name = lossy_utf8(last_component(item.path));
  switch (r.error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return translate("del.why.denied", {{"name", name}});
    case EBUSY:
    case ETXTBSY: {
      // The holders are looked up only for a busy error; when none is found the message names the
      // folder instead.
      auto apps = os::holders(item.path);
      if (apps.empty()) return translate("del.why.inUse", {{"name", name}});
      return translate("del.why.inUseBy", {{"apps", joined(apps)}});
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Scales the size by target over elapsed time, within 1 to 2000 and at most four times the old
// size. With b = 8 and a target of 400 ms, a batch of 1600 ms gives 2, one of 50 ms would give 64
// but is held to 32, and one of 5000 ms gives 1. Raising elapsed_ms to 1 keeps the division
// defined.
uint64_t next_batch_size(uint64_t b, uint64_t elapsed_ms, uint64_t target_ms) {
  elapsed_ms = std::max<uint64_t>(elapsed_ms, 1);
  if (target_ms * b < elapsed_ms) return 1;
  return std::max<uint64_t>(1, std::min({target_ms * b / elapsed_ms, 4 * b, uint64_t{2000}}));
}

TreeListing list_for_removal(const std::string& root, const std::string& path,
                             const std::atomic<bool>& stop,
                             const std::function<void(uint64_t files)>& on_count) {
  TreeListing out;
  auto tree = list_item(root, path, stop, on_count);
  if (!tree) {
    // Without a tree the path itself stands as the only folder and no file is listed, so a count
    // made from this result is zero files and zero bytes, also for a plain file.
    out.folders.push_back(path);
    return out;
  }
  const auto& files = tree->files();
  out.files.reserve(files.size());
  for (uint32_t i = 0; i < files.size(); ++i)
    if (!files[i].error) out.files.push_back({tree->file_path(i), files[i].size});
  for (uint32_t i = 0; i < tree->folders().size(); ++i) out.folders.push_back(tree->folder_path(i));
  return out;
}

std::optional<InUseProbe> probe_folder_in_use(const std::string& root, const std::string& path,
                                              const std::atomic<bool>& stop,
                                              const DeleteSink& sink) {
  auto listing = list_for_removal(root, path, stop, [&](uint64_t n) {
    if (sink) sink(Phase{Phase::Kind::Listing, n, 0});
  });
  // An open file never keeps a rename from moving the folder whole, so no file fails the test.
  const uint64_t total = listing.files.size();
  // A stop during the listing leaves this event out; recycle_items reads the flag again after the
  // call and gives up the folder before moving it.
  if (!stopping(stop) && sink) sink(Phase{Phase::Kind::Probing, total, total});
  return std::nullopt;
}

bool path_gone(const std::string& root, const std::string& path) {
  return os::item_gone(root, path);
}

LeftCount count_left(const std::string& root, const std::string& path) {
  // A flag of its own that stays false: the count decides between Partial and Failed, and a
  // listing cut short by the run's stop would make files look deleted that are still there.
  std::atomic<bool> never{false};
  auto listing = list_for_removal(root, path, never, {});
  LeftCount c;
  c.files = listing.files.size();
  for (auto& f : listing.files) c.bytes += f.size;
  return c;
}

namespace {

// The items' folders of one batch, each opened once, for the moves and the gone tests after.
struct Reachers {
  // Held by pointer, so a reference handed out by `of` stays valid while further roots are added.
  std::map<std::string, std::unique_ptr<os::ItemReacher>> by_root;
  os::ItemReacher& of(const std::string& root) {
    auto& r = by_root[root];
    if (!r) r = std::make_unique<os::ItemReacher>(root);
    return *r;
  }
};

// Results line up with `items`, and an entry left at its defaults means no error was reported. An
// item that cannot be reached gets its error here and is not handed to the trash, while the others
// still go.
std::vector<RecycleResult> recycle_with(const std::vector<DeleteItem>& items, Reachers& reachers) {
  std::vector<RecycleResult> out(items.size());
  if (auto stand_in = stand_in_trash()) return stand_in(items);
  os::TrashBatch trash;
  std::vector<os::TrashBatch::TrashItem> puts;
  // Unreachable items make the puts shorter than the items. If item 1 of 0, 1, 2 fails, this holds
  // 0 and 2, and the error of put 1 must land on item 2.
  std::vector<size_t> of;  // the item of each put
  for (size_t k = 0; k < items.size(); ++k) {
    auto place = reachers.of(items[k].root).reach(items[k].path);
    if (!place) {
      out[k].error = place.error().code;
      continue;
    }
    puts.push_back({place->parent, place->name, items[k].path,
                    items[k].is_dir ? std::optional<uint64_t>(items[k].size) : std::nullopt});
    of.push_back(k);
  }
  auto done = trash.put_many(puts);
  for (size_t j = 0; j < done.size(); ++j) {
    if (done[j]) continue;
    out[of[j]].no_trash = done[j].error().kind == os::TrashError::Kind::NoTrash;
    out[of[j]].error = done[j].error().os.code;
  }
  return out;
}

}  // namespace

std::vector<RecycleResult> recycle_paths(const std::vector<DeleteItem>& items) {
  Reachers reachers;
  return recycle_with(items, reachers);
}

// Outcomes are written by item index and start empty; an index still empty at the end is one the
// run did not get to. What the move reported serves only to explain a failure, since the look
// afterwards decides success.
std::vector<ItemOutcome> recycle_items(const std::vector<DeleteItem>& items,
                                       const std::atomic<bool>& stop, uint64_t target_ms,
                                       const DeleteSink& sink, const RecycleSeams& seams) {
  auto now = [&] { return seams.clock ? seams.clock() : SteadyClock::now(); };
  // Each batch (and each folder) reaches its items afresh, and judges them through the same
  // opened folders right after the move.
  std::optional<Reachers> reachers;
  auto recycle = [&](const std::vector<DeleteItem>& batch) {
    // Drops the folders opened for the batch before and starts afresh. `gone` uses this object
    // without testing it, so it may be called only after `recycle`.
    reachers.emplace();
    auto r = seams.recycle ? seams.recycle(batch) : recycle_with(batch, *reachers);
    r.resize(batch.size());
    return r;
  };
  auto gone = [&](const DeleteItem& item) { return reachers->of(item.root).gone(item.path); };
  auto report = [&](DeleteEvent e) {
    if (sink) sink(e);
  };
  std::vector<std::optional<ItemOutcome>> outcomes(items.size());
  // Another file system mounted inside a folder would go into the trash with it, and that
  // trash could then never be emptied: such a folder stays where it is.
  std::optional<std::vector<std::string>> mounts;
  auto mount_inside = [&](const std::string& dir) -> std::optional<std::string> {
    if (seams.recycle) return std::nullopt;  // stand-in engines see no mount table
    // The mount table is read at the first folder and kept for the rest of the run; a run of files
    // alone does not read it.
    if (!mounts) {
      mounts.emplace();
      for (auto& m : os::read_mounts()) mounts->push_back(m.mount_point);
    }
    // The slash test keeps siblings apart: for "/a/b", the mount "/a/b/c" is inside but "/a/bc" is
    // not. A mount point equal to the folder itself does not match either.
    for (const auto& m : *mounts)
      if (m.size() > dir.size() + 1 && m.starts_with(dir) && m[dir.size()] == '/') return m;
    return std::nullopt;
  };
  uint64_t batch_size = 8;
  size_t i = 0;
  while (i < items.size() && !stopping(stop)) {
    const DeleteItem& item = items[i];
    if (item.is_dir) {
      report(ItemStart{item.size, item.files, 1, item.path});
      auto probe = probe_folder_in_use(item.root, item.path, stop, sink);
      report(Phase{Phase::Kind::Working, 0, 0});
      // Leaves the outcome empty, so the folder ends as Stopped, and no Progress is sent for it.
      if (stopping(stop)) break;
      if (auto m = mount_inside(item.path)) {
        outcomes[i] = outcome::Failed{translate("block.mountInside", {{"mount", lossy_utf8(*m)}})};
      } else if (probe) {
        const std::string name = lossy_utf8(parent_name(probe->path));
        std::string reason;
        if (probe->error == EACCES || probe->error == EPERM) {
          reason = translate("del.why.denied", {{"name", name}});
        } else if (auto apps = os::holders(probe->path); !apps.empty()) {
          reason = translate("del.why.inUseBy", {{"apps", joined(apps)}});
        } else {
          reason = translate("del.why.inUse", {{"name", name}});
        }
        outcomes[i] = outcome::Failed{reason};
      } else {
        RecycleResult r = recycle({item}).front();
        // Asked before the result is read: a folder that is gone counts as Ok even when the move
        // reported an error. Freed is 0 because a move to the trash gives back no space.
        if (gone(item)) {
          outcomes[i] = outcome::Ok{item.size, 0};
        } else if (auto refusal = folder_refusal(item, r)) {
          outcomes[i] = outcome::Failed{*refusal};
        } else {
          outcomes[i] = left_outcome(item, delete_failure_reason(item.path, r.error));
        }
      }
      // Sent for failed folders as well, so it measures items handled, not items deleted.
      report(Progress{item.size, item.files});
      ++i;
      continue;
    }
    // A batch ends at the next folder or at the size in force, which keeps the item order. It
    // holds at least one file, since item i is not a folder and the size never falls below 1, so
    // the loop always advances.
    size_t end = i;
    while (end < items.size() && end - i < batch_size && !items[end].is_dir) ++end;
    std::vector<DeleteItem> batch(items.begin() + static_cast<ptrdiff_t>(i),
                                  items.begin() + static_cast<ptrdiff_t>(end));
    uint64_t bytes = 0;
    for (auto& b : batch) bytes += b.size;
    report(ItemStart{bytes, batch.size(), batch.size(), batch.front().path});
    auto t0 = now();
    auto results = recycle(batch);
    auto t1 = now();
    auto elapsed = static_cast<uint64_t>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()));
    // Each file is judged alone, so one that stays does not spoil the outcomes of the rest of its
    // batch.
    for (size_t k = 0; k < batch.size(); ++k) {
      if (gone(batch[k])) {
        outcomes[i + k] = outcome::Ok{batch[k].size, 0};
      } else if (results[k].no_trash) {
        outcomes[i + k] = outcome::Failed{translate("del.why.noTrash")};
      } else {
        outcomes[i + k] = outcome::Failed{delete_failure_reason(batch[k].path, results[k].error)};
      }
    }
    report(Progress{bytes, batch.size()});
    batch_size = next_batch_size(batch_size, elapsed, target_ms);
    i = end;
  }
  std::vector<ItemOutcome> out;
  out.reserve(items.size());
  for (auto& o : outcomes) out.push_back(o ? std::move(*o) : ItemOutcome{outcome::Stopped{}});
  return out;
}

PermanentOutcome delete_permanently(const std::string& root, const std::string& path,
                                    const std::atomic<bool>& stop,
                                    const std::function<void(uint64_t bytes)>& on_file_deleted,
                                    const std::function<void(const Phase&)>& on_phase) {
  PermanentOutcome out;
  // Ends the call early for an item that was not touched. A missing item returns an outcome with
  // nothing deleted and nothing left; ENOTDIR counts as missing too, because a path that runs
  // through something other than a folder has no entry at its end.
  auto kept = [&](int error) {
    // Missing is nothing to report; anything else keeps the item and says why.
    if (error != ENOENT && error != ENOTDIR) {
      out.first_left = path;
      out.first_left_error = error;
    }
    return out;
  };
  auto place = os::ItemPlace::reach(root, path);
  if (!place) return kept(place.error().code);
  auto facts = place->look();
  if (!facts) return kept(facts.error());
  // The item is on another file system, which the engine must not enter, so it is kept under the
  // usual cross-device error.
  if (facts->foreign) return kept(EXDEV);

  if (!facts->dir) {
    // Size and link count are taken from the look made before the removal. The size is what
    // progress counts; the freed figure is the allocated blocks, and 0 when another hard link
    // still holds them.
    const uint64_t size = facts->size;
    const uint64_t freed = facts->nlink >= 2 ? 0 : facts->alloc;
    if (int err = place->remove_name()) {
      out.first_left = path;
      out.first_left_error = err;
      out.files_left = 1;
      out.bytes_left = size;
      return out;
    }
    if (on_file_deleted) on_file_deleted(size);
    out.files_deleted = 1;
    out.bytes_deleted = size;
    out.bytes_freed = freed;
    return out;
  }

  // The braces matter: Lister keeps the callback by reference, and aggregate initialisation with
  // braces extends the life of the temporary std::function to that of `lister`. Initialising with
  // parentheses would leave the reference dangling.
  Lister lister{stop, [&](uint64_t n) {
                  if (on_phase) on_phase(Phase{Phase::Kind::Listing, n, 0});
                }};
  // Files are looked at in their removal step on the pool, not one by one during the listing.
  auto tree = os::RemovalTree::list(
      *place, *facts, [&](uint64_t files) { return lister.next(files); }, false);
  const auto& files = tree.files();
  const auto& folders = tree.folders();
  if (on_phase) {
    on_phase(Phase{Phase::Kind::Listing, files.size(), 0});
    on_phase(Phase{Phase::Kind::Working, 0, 0});
  }
  (void)os::injected_fault("delete:listed", path);

  // Per file: -1 not tried (a stop), 0 removed, -2 already gone, else the error; and its size
  // as its step saw it.
  std::vector<int> status(files.size(), -1);
  // Neither vector needs a lock: each index is written by the one task that handles that file, and
  // both are read only after the parallel loop has returned.
  std::vector<uint64_t> sizes(files.size(), 0);
  // Relaxed additions suffice for these totals, because they are read after the loops have joined.
  std::atomic<uint64_t> files_deleted{0}, bytes_deleted{0}, freed_unlinked{0};
  struct Group {
    uint64_t links = 0, count = 0, size = 0;
  };
  std::mutex groups_mutex;
  // Keyed by device and inode, so that names of one file found in different folders meet in one
  // group.
  std::map<std::pair<uint64_t, uint64_t>, Group> groups;

  // Handles one file on a pool thread. A stop leaves its status at -1, to be counted as left; a
  // file already missing is recorded but counts as neither deleted nor left.
  auto delete_listed_file = [&](const os::RemovalTree::Open& folder, uint32_t i) {
    if (stopping(stop)) return;
    auto step = tree.remove_file(folder, i);
    const auto& f = step.facts;
    sizes[i] = f.size;
    status[i] = step.missing ? -2 : step.error;
    if (step.missing || step.error) return;
    files_deleted.fetch_add(1, std::memory_order_relaxed);
    bytes_deleted.fetch_add(f.size, std::memory_order_relaxed);
    // What the disk gets back is the file's blocks, once for all its names.
    if (f.nlink >= 2) {
      std::lock_guard lock(groups_mutex);
      auto [it, fresh] = groups.try_emplace({f.dev, f.ino}, Group{f.nlink, 0, f.alloc});
      ++it->second.count;
    } else {
      freed_unlinked.fetch_add(f.alloc, std::memory_order_relaxed);
    }
    // Called outside the groups lock, so a slow receiver does not hold up other threads recording
    // hard links.
    if (on_file_deleted) on_file_deleted(f.size);
  };
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, static_cast<uint32_t>(folders.size()), 1),
                    [&](const tbb::blocked_range<uint32_t>& range) {
                      for (uint32_t d = range.begin(); d != range.end(); ++d) {
                        const auto& folder = folders[d];
                        if (!folder.file_count || stopping(stop)) continue;
                        // Opened once and shared by the folder's files. The inner loop returns
                        // only when all its chunks are done, so the handle outlives each use of
                        // it.
                        auto open = tree.open_folder(d);
                        const uint32_t first = folder.first_file;
                        // A folder of 256 files or fewer is not split; larger ones may be spread
                        // over several threads.
                        tbb::parallel_for(
                            tbb::blocked_range<uint32_t>(first, first + folder.file_count, 256),
                            [&](const tbb::blocked_range<uint32_t>& r) {
                              for (uint32_t i = r.begin(); i != r.end(); ++i)
                                delete_listed_file(open, i);
                            });
                      }
                    });
  // Why a folder stayed: the first error that says more than "not empty" wins.
  std::mutex folder_error_mutex;
  int folder_error = 0;
  // ENOTEMPTY, then EACCES, then EBUSY leaves EACCES. First means first to arrive, so between
  // folders removed in parallel the winner can differ from run to run.
  auto keep_folder_error = [&](int e) {
    if (!e) return;
    std::lock_guard g(folder_error_mutex);
    if (!folder_error || (folder_error == ENOTEMPTY && e != ENOTEMPTY && e != EEXIST))
      folder_error = e;
  };
  // Folders go deepest first; the listing is breadth-first, so each depth is one run of
  // indices, and the folders of one depth can go at once.
  std::vector<uint32_t> depth(folders.size(), 0);
  // Works in one pass because a parent's index is lower than its children's; index 0, the item
  // itself, has depth 0.
  for (uint32_t d = 1; d < folders.size(); ++d) depth[d] = depth[folders[d].parent] + 1;
  // Takes one depth per round from the end. With depths 0, 1, 1, 2, 2, 2 the rounds are indices 3
  // to 5, then 1 to 2, and index 0 is left for the call after the loop. Each parallel loop
  // finishes before the next begins, so children are tried before their parents. The stop flag is
  // not read here, so folders emptied before a stop are still tried.
  for (uint32_t end = static_cast<uint32_t>(folders.size()); end > 1;) {
    uint32_t begin = end;
    while (begin > 1 && depth[begin - 1] == depth[end - 1]) --begin;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(begin, end, 16),
                      [&](const tbb::blocked_range<uint32_t>& r) {
                        keep_folder_error(tree.remove_folders(r.begin(), r.end()));
                      });
    end = begin;
  }
  keep_folder_error(tree.remove_folders(0, 1));

  out.files_deleted = files_deleted.load();
  out.bytes_deleted = bytes_deleted.load();
  out.bytes_freed = freed_unlinked.load();
  // Blocks shared by several names count once, and only if all the names went: with two links,
  // removing both adds the size a single time, removing one adds nothing.
  for (auto& [id, g] : groups)
    if (g.count >= g.links) out.bytes_freed += g.size;
  for (uint32_t i = 0; i < files.size(); ++i) {
    if (status[i] == 0 || status[i] == -2) continue;
    ++out.files_left;
    // A file that was not tried has no size yet, since the listing did not look at files, so it is
    // looked at now; a failed one uses the size its own step saw.
    out.bytes_left += status[i] == -1 ? tree.look_file(i).size : sizes[i];
    if (!out.first_left) {
      out.first_left = tree.file_path(i);
      out.first_left_error = status[i] < 0 ? files[i].error : status[i];
    }
  }
  // A folder that stays with nothing listed left in it keeps the reason its removal gave.
  if (!out.first_left && folder_error) {
    // Names the item as a whole, not the inner folder whose removal failed.
    out.first_left = path;
    out.first_left_error = folder_error;
  }
  out.stopped = stopping(stop);
  return out;
}

}  // namespace kv::remove
