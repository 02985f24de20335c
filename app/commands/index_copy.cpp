#include "app/commands/index_copy.h"

#include "core/index/tree_copy.h"

namespace kv {

Tree copied_index_tree(ScanState& state, const char* label) {
  TreeCopySize size;
  {
    IndexGuard g = lock_index(state, label);
    size = tree_copy_size(g.tree());
    release_index_lock(g);
  }
  Tree copy = room_for_tree_copy(size);
  IndexGuard g = lock_index(state, label);
  copy_tree_into(g.tree(), copy);
  release_index_lock(g);
  return copy;
}

std::shared_ptr<const Tree> copy_index_tree(ScanState& state, const char* label) {
  return std::make_shared<const Tree>(copied_index_tree(state, label));
}

std::function<void(const std::function<void(const Tree&)>&)> with_copy_of(
    std::shared_ptr<ScanState> scan, const char* label) {
  return [scan = std::move(scan), label](const std::function<void(const Tree&)>& fn) {
    std::shared_ptr<const Tree> copy = copy_index_tree(*scan, label);
    fn(*copy);
  };
}

}  // namespace kv
