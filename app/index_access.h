// How commands and jobs reach the current index: find it, lock it under a label (long waits
// and holds are logged), check node ids, release it.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/dispatch.h"
#include "app/state.h"
#include "core/index/tree.h"
#include "core/scan/scan_state.h"

namespace kv {

struct CurrentIndex {
  std::shared_ptr<ScanState> state;
  uint64_t generation = 0;
};

// The index in the slot, or the text of "err.notScanned". Does not lock the index.
std::expected<CurrentIndex, std::string> current_index(AppState& app);

// Commands that change files, or plan to, carry the generation of the index their node ids
// were read in under this key, typed `ArgType::Generation` in the command table: the same
// number names another item in another scan.
inline constexpr const char* kGenerationArg = "generation";
// The current index when its generation is `generation`; else the text of "err.notScanned"
// without an index, or of "err.staleIds", which asks the user to look again. The dispatcher
// asks it for every command whose table row has a generation.
std::expected<CurrentIndex, std::string> index_of_generation(AppState& app, uint64_t generation);
// The index the dispatcher matched the call's generation with. The handler takes every lock on
// this state, never on a later `current_index`: a scan published meanwhile has a state of its
// own, so the ids are always read in the tree they came from. Fails only for a command whose
// table row has no generation.
std::expected<CurrentIndex, std::string> index_of_call(const Args& args);

class IndexGuard {
 public:
  IndexGuard(const char* label, ScanState& state, std::unique_lock<std::mutex> lock,
             int64_t start_ns)
      : label_(label), state_(&state), lock_(std::move(lock)), start_ns_(start_ns) {}
  IndexGuard(IndexGuard&&) = default;
  IndexGuard& operator=(IndexGuard&&) = default;
  // A guard that is still held logs its hold and unlocks, so early returns are timed too.
  ~IndexGuard();

  Tree& tree() { return state_->tree; }
  const char* label() const { return label_; }
  int64_t start_ns() const { return start_ns_; }
  bool held() const { return lock_.owns_lock(); }
  void unlock() { lock_.unlock(); }

 private:
  const char* label_;
  ScanState* state_;
  std::unique_lock<std::mutex> lock_;
  int64_t start_ns_;
};

// Blocks until the index lock is free, then brings the tree's marks up to date.
IndexGuard lock_index(ScanState& state, const char* label);
// Nothing, or the text of "err.noNode" for an id at or beyond the node count.
std::expected<void, std::string> check_node_id(const Tree& tree, NodeId id);
void log_long_index_hold(const IndexGuard& guard);
void release_index_lock(IndexGuard& guard);

// The monotonic clock of the lock timing, in nanoseconds; tests replace it. Passing an
// empty function restores the steady clock.
void set_index_clock(std::function<int64_t()> clock);
// Tests only: called by `lock_index` with its label on the caller's thread before it waits for
// the lock, so that a test can change the index at a fixed step of a command. Passing an empty
// function removes it.
void set_lock_hook(std::function<void(const char* label)> hook);

// Lock-timing text in milliseconds with one decimal, rounded to nearest.
std::string lock_ms_text(int64_t ns);

}  // namespace kv
