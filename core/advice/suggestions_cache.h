// The last result of the cleanup rules over the current tree, kept while nothing it was made
// from has changed.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/index/tree.h"

namespace kv {

// What one rule matched: the items, the rule's place in the rule list and their total size.
struct RuleGroup {
  std::vector<NodeId> ids;
  uint32_t rule = 0;
  uint64_t total = 0;
  uint64_t alloc = 0;  // the same items' space on disk
};

// The numbers that must all be unchanged for a cached result to stand: any deletion, move,
// refresh, new scan, opened index or change of a mark changes one of them.
struct SuggestionsKey {
  uint64_t index_generation = 0;
  uint64_t tree_generation = 0;
  uint64_t marks_counter = 0;
  bool operator==(const SuggestionsKey&) const = default;
};

// Locked after the index lock, and held through a whole run of the rules, so that a second
// request waits and then finds the fresh result. Empty until the first run.
struct SuggestionsCache {
  std::mutex mutex;
  SuggestionsKey key;
  std::shared_ptr<const std::vector<RuleGroup>> groups;  // none until the first run
};

}  // namespace kv
