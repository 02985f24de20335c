// The records in which nodes go to the page: Row, ListRow and NodeInfo.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/frame/json.h"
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

// Built under the index lock; a finalized tree also asks the file system for the link target
// of reparse points and the compressed state of folders.
Row node_row(const Tree& tree, NodeId id);
ListRow list_row(const Tree& tree, NodeId id);
NodeInfo node_info(const Tree& tree, NodeId id);

// Appends the row's seventeen keys, in their fixed order, to an object the caller opened.
void write_row_keys(json& obj, const Row& row);
json row_json(const Row& row);
json list_row_json(const ListRow& row);
json node_info_json(const NodeInfo& info);

}  // namespace kv
