/*
 * Takes a caller from the index slot to a locked tree and times the way. `current_index` copies
 * the slot, `lock_index` locks that state and returns a guard, and releasing the guard, by call or
 * by destructor, logs a long hold. The guard keeps only a plain pointer to the state, so the
 * caller's `CurrentIndex` must outlive it. The replaceable clock and the lock hook are shared by
 * the whole process under a mutex of their own.
 */
#include "app/index_access.h"

#include <chrono>
#include <cstdio>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/tags.h"

namespace kv {

namespace {

// 20 ms. Only longer times are logged; exactly 20 ms is not.
constexpr int64_t kLongLockNs = 20'000'000;

// Guards both `g_clock` and `g_lock_hook`.
std::mutex g_clock_mutex;
std::function<int64_t()> g_clock;
std::function<void(const char*)> g_lock_hook;

int64_t now_ns() {
  {
    std::lock_guard lk(g_clock_mutex);
    // The replacement clock runs with `g_clock_mutex` held, so it must not call `set_index_clock`,
    // `set_lock_hook` or `lock_index`, which take the same mutex.
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void set_index_clock(std::function<int64_t()> clock) {
  std::lock_guard lk(g_clock_mutex);
  g_clock = std::move(clock);
}

void set_lock_hook(std::function<void(const char* label)> hook) {
  std::lock_guard lk(g_clock_mutex);
  g_lock_hook = std::move(hook);
}

std::string lock_ms_text(int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / 1e6);
  return buf;
}

std::expected<CurrentIndex, std::string> current_index(AppState& app) {
  std::lock_guard lk(app.index_mutex);
  if (!app.index) return std::unexpected(translate("err.notScanned"));
  // State and generation are copied under one lock, so they belong together, and the shared
  // pointer keeps the state alive after the slot changes.
  return CurrentIndex{app.index, app.index_generation};
}

std::expected<CurrentIndex, std::string> index_of_generation(AppState& app, uint64_t generation) {
  KV_TRY(cur, current_index(app));
  if (generation != cur.generation) return std::unexpected(translate("err.staleIds"));
  return cur;
}

std::expected<CurrentIndex, std::string> index_of_call(const Args& args) {
  const auto* cur = args.opt_custom<CurrentIndex>(kGenerationArg);
  if (!cur) return std::unexpected(std::string("this command carries no scan generation"));
  return *cur;
}

IndexGuard lock_index(ScanState& state, const char* label) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard lk(g_clock_mutex);
    // Copied out so that the hook runs without `g_clock_mutex`; it may then replace itself or read
    // the clock.
    hook = g_lock_hook;
  }
  if (hook) hook(label);
  const int64_t t0 = now_ns();
  std::unique_lock lk(state.mutex);
  refresh_tag_map(state.tree);
  int64_t t1 = now_ns();
  // A replaced clock may step back; the wait then counts as zero.
  const int64_t wait = t1 > t0 ? t1 - t0 : 0;
  if (wait > kLongLockNs)
    log_line("ipc",
             std::string(label) + " waited " + lock_ms_text(wait) + " ms for the index lock");
  // The hold starts at a fresh clock reading, so writing the wait line above is not counted in it.
  return IndexGuard(label, state, std::move(lk), now_ns());
}

std::expected<void, std::string> check_node_id(const Tree& tree, NodeId id) {
  // Ids run from 0 to the count less one: with 5 nodes, 4 passes and 5 fails.
  if (id < tree.node_count()) return {};
  return std::unexpected(translate("err.noNode", {{"id", std::to_string(id)}}));
}

void log_long_index_hold(const IndexGuard& guard) {
  const int64_t t = now_ns();
  const int64_t hold = t > guard.start_ns() ? t - guard.start_ns() : 0;
  if (hold > kLongLockNs)
    log_line("ipc",
             std::string(guard.label()) + " held the index lock " + lock_ms_text(hold) + " ms");
}

void release_index_lock(IndexGuard& guard) {
  // A second release does nothing, so the destructor may follow an explicit release.
  if (!guard.held()) return;
  log_long_index_hold(guard);
  guard.unlock();
}

IndexGuard::~IndexGuard() {
  // A moved-from guard still has its `state_` pointer but no longer owns the lock, so `held()`
  // keeps it from logging or unlocking.
  if (state_ && held()) release_index_lock(*this);
}

}  // namespace kv
