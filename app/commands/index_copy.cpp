/*
 * Copies the index tree through in_slices, with a TreeCopier that keeps its place between lock
 * holds. The other two functions build on copied_index_tree: one shares its result as a const
 * tree, the other puts off the copying until the returned function is called.
 */
#include "app/commands/index_copy.h"

#include <optional>

#include "app/commands/index_slices.h"
#include "core/index/tree_copy.h"

namespace kv {

namespace {

// Bytes copied per hold: a few milliseconds of memory copying, a few times more when loaded.
constexpr size_t kCopyBytesPerHold = size_t{16} << 20;

}  // namespace

Tree copied_index_tree(ScanState& state, const char* label) {
  TreeCopySize size;
  {
    IndexGuard g = lock_index(state, label);
    size = tree_copy_size(g.tree());
    release_index_lock(g);
  }
  Tree copy = room_for_tree_copy(size);
  std::optional<TreeCopier> copier;
  in_slices(
      state, label,
      [&](const Tree& t) {
        // Also runs after a change of the tree: emplace replaces the half-used copier, and the
        // copying starts over into the same `copy`.
        copier.emplace(t, copy);
        return true;
      },
      [&](const Tree& t, bool all) { return copier->step(t, all ? 0 : kCopyBytesPerHold); },
      [](const Tree&) {});
  return copy;
}

std::shared_ptr<const Tree> copy_index_tree(ScanState& state, const char* label) {
  return std::make_shared<const Tree>(copied_index_tree(state, label));
}

std::function<void(const std::function<void(const Tree&)>&)> with_copy_of(
    std::shared_ptr<ScanState> scan, const char* label) {
  // The function owns a share of the scan state but keeps `label` as a bare pointer, so the text
  // must outlive it, as a string literal does.
  return [scan = std::move(scan), label](const std::function<void(const Tree&)>& fn) {
    std::shared_ptr<const Tree> copy = copy_index_tree(*scan, label);
    fn(*copy);
  };
}

}  // namespace kv
