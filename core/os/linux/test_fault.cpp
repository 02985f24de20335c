#include "core/os/test_fault.h"

#include <map>
#include <mutex>

namespace kv::os {
namespace fault_detail {

std::atomic<bool> any_set{false};

namespace {

// Held while a fault runs too: faults count calls and detach drives, and one that sets another
// fault from inside must not deadlock.
std::recursive_mutex& table_mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::map<std::string, Fault, std::less<>>& table() {
  static auto* t = new std::map<std::string, Fault, std::less<>>;
  return *t;
}

}  // namespace

int ask(const char* call, const std::string& path) {
  std::lock_guard g(table_mutex());
  auto it = table().find(std::string_view(call));
  if (it == table().end()) return 0;
  // A copy: the fault may replace itself while it runs.
  Fault f = it->second;
  return f(path);
}

}  // namespace fault_detail

void set_fault(const std::string& call, Fault fault) {
  std::lock_guard g(fault_detail::table_mutex());
  auto& t = fault_detail::table();
  if (fault)
    t[call] = std::move(fault);
  else
    t.erase(call);
  fault_detail::any_set.store(!t.empty(), std::memory_order_relaxed);
}

void clear_faults() {
  std::lock_guard g(fault_detail::table_mutex());
  fault_detail::table().clear();
  fault_detail::any_set.store(false, std::memory_order_relaxed);
}

}  // namespace kv::os
