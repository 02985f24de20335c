// Tests only: one table of faults keyed by call name, as SQLite's system-call table is. Every
// faultable call asks `injected_fault` with its name and the full path it acts on; a non-zero
// answer is the error to fake instead of making the call. The names:
//   copying, listing, naming: "copy", "read", "write", "xattr", "compare" (before each file
//     compared), "rename", "symlink", "unlink", "list";
//   the removal tree (core/os/remove.h): "stat", "unlink", "rmdir";
//   the move's steps, asked as each begins (their answer is not used): "move:copy",
//     "move:verify", "move:aside", "move:placed", "move:linked", "move:checked",
//     "move:delete", and a journal step again with "+saved" once its record is written;
//   the steps "delete:listed" (a permanent deletion's listing is done) and "merge:linked"
//     (a merge's new name is made, the duplicate not yet replaced).
// With no fault set, a call pays one relaxed atomic load.
#pragma once
#include <atomic>
#include <concepts>
#include <functional>
#include <string>

namespace kv::os {

using Fault = std::function<int(const std::string& path)>;

// Sets the fault of one call, replacing the one it had; an empty fault clears it.
void set_fault(const std::string& call, Fault fault);
void clear_faults();

// Sets faults for the life of a test and clears every one when it goes, so that a failed
// assertion leaves none behind for the next test.
class FaultScope {
 public:
  FaultScope() = default;
  FaultScope(const std::string& call, Fault fault) { set_fault(call, std::move(fault)); }
  ~FaultScope() { clear_faults(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
  void set(const std::string& call, Fault fault) { set_fault(call, std::move(fault)); }
};

namespace fault_detail {
extern std::atomic<bool> any_set;
int ask(const char* call, const std::string& path);
}  // namespace fault_detail

// Whether any fault is set, for a caller whose call name costs something to build.
inline bool faults_set() { return fault_detail::any_set.load(std::memory_order_relaxed); }

// The error to fake for the call, 0 when none is set or it answers none. Faults are asked one
// at a time, whatever thread makes the call.
inline int injected_fault(const char* call, const std::string& path) {
  if (!faults_set()) return 0;
  return fault_detail::ask(call, path);
}
// The same for a caller whose path costs something to build: `path()` runs only when a fault
// is set.
template <class MakePath>
requires std::invocable<MakePath&>
inline int injected_fault(const char* call, MakePath&& path) {
  if (!faults_set()) return 0;
  return fault_detail::ask(call, path());
}

}  // namespace kv::os
