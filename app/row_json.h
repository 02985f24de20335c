// The page's JSON of node records: rows, list rows, node details, the children page, the
// ancestors, the marks list and the list records built on rows. Keys always present, in a
// fixed order; an absent value is null.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/frame/json.h"
#include "core/index/browse.h"
#include "core/index/node_lists.h"
#include "core/index/rows.h"
#include "core/index/tags.h"

namespace kv {

// Appends the row's seventeen keys to an object the caller opened, for every record that
// extends a row.
void write_row_keys(json& obj, const Row& row);
json row_json(const Row& row);
json list_row_json(const ListRow& row);
json list_rows_json(const std::vector<ListRow>& rows);
json node_info_json(const NodeInfo& info);
json children_page_json(const ChildrenPage& page);
json ancestors_json(const std::vector<std::pair<std::string, NodeId>>& chain);
json tag_rows_json(std::vector<TagRow> rows);
json broken_row_json(const BrokenRow& row);
json row_group_json(const RowGroup& group);

}  // namespace kv
