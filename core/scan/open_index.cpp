#include "core/scan/open_index.h"

#include <algorithm>

#include "core/index/mutate.h"

namespace kv {

std::shared_ptr<ScanState> scan_state_from_index(std::string root, Tree&& tree, double elapsed_ms) {
  auto st = std::make_shared<ScanState>();
  st->root = std::move(root);
  st->excluded.store(tree.excluded.size());
  const double us = elapsed_ms * 1000.0;
  st->elapsed_micros.store(us <= 0 ? 0 : us >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us));
  publish_tree(*st, std::move(tree), elapsed_ms / 1000.0);
  return st;
}

}  // namespace kv
