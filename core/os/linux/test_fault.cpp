#include "core/os/test_fault.h"

#include <mutex>

namespace kv::os {
namespace {

std::mutex& fault_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
MoveFault& fault_fn() {
  static auto* f = new MoveFault;
  return *f;
}

}  // namespace

void set_move_fault(MoveFault f) {
  std::lock_guard g(fault_mutex());
  fault_fn() = std::move(f);
}

int injected_fault(const char* call, const std::string& path) {
  std::lock_guard g(fault_mutex());
  return fault_fn() ? fault_fn()(call, path) : 0;
}

}  // namespace kv::os
