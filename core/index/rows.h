// The records in which nodes go to the page: Row, ListRow and NodeInfo.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/index/tree.h"

namespace kv {

struct Row {
  NodeId id = 0;
  std::string name;
  uint64_t size = 0;
  uint64_t alloc = 0;
  uint32_t files = 0;
  uint32_t dirs = 0;
  uint32_t mtime = 0;
  bool is_dir = false;
  uint32_t child_count = 0;
  uint8_t cat = 0;
  bool pending = false;
  bool denied = false;
  bool reparse = false;
  TagKind tag = 0;
  std::optional<std::string> link_target;
  bool excluded = false;
  bool compressed = false;
  // The item's exact path bytes while its disk facts (compression, link target) are still to
  // be read; empty when there is nothing to read.
  std::string disk_path;
};

struct ListRow {
  Row row;
  std::string folder;
  bool kept = false;
};

struct NodeInfo {
  Row row;
  std::string path;
  std::optional<NodeId> parent;
};

// Built from the index alone, under its lock; no file-system call is made.
Row node_row(const Tree& tree, NodeId id);
ListRow list_row(const Tree& tree, NodeId id);
NodeInfo node_info(const Tree& tree, NodeId id);
// The list rows of the ids that count as kept, in the given order; ids beyond the tree are
// skipped.
std::vector<ListRow> kept_rows(const Tree& tree, const std::vector<NodeId>& ids);

// The file-system facts of folder and link rows of a finalized tree, read after the index
// lock is released so that a slow disk never holds up the index. A failed read gives false or
// none, as for an item that is neither compressed nor a folder link.
void read_disk_facts(Row& row);
void read_disk_facts(std::vector<Row>& rows);
void read_disk_facts(std::vector<ListRow>& rows);

}  // namespace kv
