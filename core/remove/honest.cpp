/*
 * Counts what deleting a selection frees, from the request to the polled answer. honest_request
 * reads the tree and packs a key and the work; single_flight_cache compares the key with the one
 * entry in the slot and starts a detached worker if they differ. The worker needs no tree, runs
 * the link queries and publishes its result, which later calls with the same key pick up.
 */
#include "core/remove/honest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/frame/data_dir.h"
#include "core/frame/log.h"
#include "core/remove/selection.h"

namespace kv::remove {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<HonestEntry> entry;
};
// Never destroyed: a detached worker may still hold an entry when the process ends.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

// Divides by 1024 cubed, so 1610612736 gives 1.50. The largest 64-bit value needs 14 characters
// and fits the buffer.
std::string gb(uint64_t bytes) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

}  // namespace

std::optional<uint64_t> test_hook_millis(const char* name) {
  auto v = test_hook(name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so the loop below
  // cannot overflow. Leading zeros count towards the 19, and a lone "+" ends here as empty.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

StatLimits honest_limits(os::MediaKind media) {
  StatLimits l;
  if (media == os::MediaKind::Hdd) {
    l.threads = 2;
    l.time_limit = std::chrono::seconds(10);
  }
  return l;
}

std::optional<HonestRequest> honest_request(const Tree& tree, uint64_t index_generation,
                                            const std::vector<NodeId>& ids, os::MediaKind media) {
  if (!tree.finalized) return std::nullopt;
  HonestRequest r;
  r.key.index_generation = index_generation;
  r.key.ids = top_level_selection(tree, ids);
  std::sort(r.key.ids.begin(), r.key.ids.end());
  r.work.limits = honest_limits(media);
  // Node ids are relative to a tree, so the same ids under another generation must not match an
  // earlier key.
  r.key.tree_generation = tree.generation;
  // The record carries paths and sizes instead of node ids, so the worker can run after the index
  // lock is released. One id list goes in, so exactly one record comes out.
  r.work.record = std::move(hardlink_candidates(tree, {r.key.ids}, kHonestCap).front());
  return r;
}

void basket_honest_worker(HonestWork work, std::shared_ptr<HonestEntry> entry) {
  const auto start = std::chrono::steady_clock::now();
  StatStep step = work.step ? work.step : StatStep(link_stat_by_name);
  if (auto ms = test_hook_millis("KORVANTEL_TEST_SLOW_STAT_MS")) {
    step = [inner = std::move(step), delay = std::chrono::milliseconds(*ms)](const std::string& p) {
      std::this_thread::sleep_for(delay);
      return inner(p);
    };
  }
  HonestResult r = honest_pass({work.record}, entry->progress, step, work.limits).front();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  log_line("basket", "listed " + gb(r.listed) + " GB, really frees " + gb(r.freed) + " GB (" +
                         std::to_string(r.checked) + " checked" +
                         (r.timed_out ? ", time limit" : "") + ") in " + std::to_string(ms) +
                         " ms");
  {
    // Stored ahead of the done flag, because a poller that finds done set expects the result to be
    // there.
    std::lock_guard g(entry->result_mutex);
    entry->result = r;
  }
  {
    std::lock_guard g(entry->done_mutex);
    entry->done = true;
  }
  entry->done_cv.notify_all();
}

HonestAnswer single_flight_cache(HonestKey key, HonestWork work) {
  std::shared_ptr<HonestEntry> entry;
  {
    Slot& s = slot();
    std::lock_guard g(s.mutex);
    if (s.entry && s.entry->key == key) {
      entry = s.entry;
    } else {
      entry = std::make_shared<HonestEntry>();
      entry->key = std::move(key);
      // Replacing the entry does not stop the old worker; its result is simply no longer reachable
      // through the slot.
      s.entry = entry;
      try {
        std::thread(basket_honest_worker, std::move(work), entry).detach();
      } catch (const std::system_error& e) {
        // Without a thread nothing would ever finish this entry; the next call tries again.
        s.entry.reset();
        log_line("basket", std::string("could not start the worker: ") + e.what());
      }
    }
  }
  HonestAnswer a;
  bool done = false;
  {
    std::lock_guard g(entry->done_mutex);
    done = entry->done;
  }
  // While the worker runs, the answer carries only the counters, and the caller has to ask again
  // with an equal key.
  if (done) {
    std::lock_guard g(entry->result_mutex);
    a.result = entry->result;
  }
  a.checked = entry->progress.checked.load();
  a.to_check = entry->progress.to_check.load();
  return a;
}

std::shared_ptr<HonestEntry> honest_slot_entry() {
  Slot& s = slot();
  std::lock_guard g(s.mutex);
  return s.entry;
}

void wait_honest(HonestEntry& entry) {
  std::unique_lock lk(entry.done_mutex);
  entry.done_cv.wait(lk, [&] { return entry.done; });
}

}  // namespace kv::remove
