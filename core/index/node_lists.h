// Helpers over lists of node ids that other subsystems hand to the index: filters, path
// order, and the list records built on list rows. The caller holds the index lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/index/rows.h"
#include "core/index/tree.h"

namespace kv {

// A file that the damaged-file check found, with the catalogue key of its reason.
struct BrokenFinding {
  NodeId id = 0;
  std::string why_key;
};

// A file chosen for the damaged-file check, by its path.
struct DamagedCheckTarget {
  std::string path;
  NodeId id = 0;
  uint8_t kind = 0;
};

std::vector<NodeId> live_ids(const Tree& tree, const std::vector<NodeId>& ids);
// Items the bin will not take: all of them when it is disabled, else those strictly larger
// than a known capacity, else none.
std::vector<NodeId> too_big_for_bin(const Tree& tree, const std::vector<NodeId>& ids,
                                    std::optional<uint64_t> capacity, bool disabled);
void sort_ids_by_path(const Tree& tree, std::vector<NodeId>& ids);
void sort_broken_by_size(const Tree& tree, std::vector<BrokenFinding>& findings);
std::vector<DamagedCheckTarget> damaged_check_targets(
    const Tree& tree, std::vector<std::pair<NodeId, uint8_t>>&& chosen);

// One entry of the damaged-file list: the file's list row and its reason, translated.
struct BrokenRow {
  ListRow row;
  std::string why;
};
BrokenRow broken_row(const Tree& tree, const BrokenFinding& finding);

// One group of the small-items page: every id counted, rows for the first `limit` only.
struct RowGroup {
  uint64_t total = 0;
  uint64_t bytes = 0;
  std::vector<NodeId> ids;
  std::vector<ListRow> rows;
};
RowGroup row_group(const Tree& tree, std::vector<NodeId> ids, size_t limit);

}  // namespace kv
