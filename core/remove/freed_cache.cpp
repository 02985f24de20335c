/*
 * Keeps one computation of freed bytes in a slot and shares it among callers that poll with an
 * equal key. A call with another key puts a new entry in the slot and detaches a thread for it;
 * the replaced worker runs on, its entry kept alive by its own shared pointer. The worker
 * publishes the result before the done flag, and pollers read them in the reverse order.
 */
#include "core/remove/freed_cache.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/frame/log.h"
#include "core/frame/test_hooks.h"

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

std::string gb(uint64_t bytes) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

}  // namespace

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
    // The result must be stored before done is set: a poller that sees done copies the result
    // without a further check.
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
    // The slot mutex is held from this comparison until the thread is started, so two callers with
    // the same new key cannot both start a worker.
    if (s.entry && s.entry->key == key) {
      entry = s.entry;
    } else {
      entry = std::make_shared<HonestEntry>();
      entry->key = std::move(key);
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
  if (done) {
    std::lock_guard g(entry->result_mutex);
    a.result = entry->result;
  }
  // Read after the done flag and without a mutex, so checked may already equal to_check in an
  // answer that has no result yet.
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
  // The predicate makes the wait return at once when the worker finished before it began.
  entry.done_cv.wait(lk, [&] { return entry.done; });
}

}  // namespace kv::remove
