/*
 * Sorts ids and records largest first and gathers files into a bounded buffer. Comparators that
 * take ids look sizes up in the tree while sorting, so the tree must not change meanwhile.
 * collect_top_files trims the buffer in batches and not at the end, so the caller makes the last
 * call to prune_change_rows.
 */
#include "core/index/orderings.h"

#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

void sort_ids_by_size(const Tree& tree, std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end(),
            [&](NodeId a, NodeId b) { return tree.node(a).size > tree.node(b).size; });
}

void stable_sort_ids_by_size(const Tree& tree, std::vector<NodeId>& ids) {
  std::stable_sort(ids.begin(), ids.end(),
                   [&](NodeId a, NodeId b) { return tree.node(a).size > tree.node(b).size; });
}

void stable_sort_id_tags_by_size(const Tree& tree, std::vector<IdTag>& items) {
  std::stable_sort(items.begin(), items.end(), [&](const IdTag& a, const IdTag& b) {
    return tree.node(a.id).size > tree.node(b.id).size;
  });
}

void stable_sort_by_abs_delta(std::vector<ChangeRow>& rows) {
  // The sign is ignored: a delta of -300 comes before one of +200.
  std::stable_sort(rows.begin(), rows.end(), [](const ChangeRow& a, const ChangeRow& b) {
    return change_magnitude(a) > change_magnitude(b);
  });
}

void stable_sort_by_max_size(std::vector<ChangeRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ChangeRow& a, const ChangeRow& b) {
    return change_max_size(a) > change_max_size(b);
  });
}

void stable_sort_named_totals(std::vector<NamedTotal>& items) {
  stable_sort_by_total(items, [](const NamedTotal& n) { return n.total; });
}

bool node_path_less(const Tree& tree, NodeId a, NodeId b) {
  return lower_text(full_path(tree, a)) < lower_text(full_path(tree, b));
}

void prune_change_rows(std::vector<ChangeRow>& rows, size_t limit) {
  // Sorting comes before the size test, so a list within the limit is still put in order.
  stable_sort_by_max_size(rows);
  if (rows.size() > limit)
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end());
}

void collect_top_files(const Tree& tree, NodeId id, uint64_t& files, ChangeBuffer& buffer) {
  walk_live(tree, id, [&](NodeId cur, const Node& n) {
    ++files;
    ChangeRow row;
    row.path = full_path(tree, cur);
    row.id = cur;
    row.new_size = n.size;
    row.delta = static_cast<int64_t>(n.size);
    row.kind = 1;
    buffer.rows.push_back(std::move(row));
    // With a limit of 100, the 401st row triggers a cut to 100, and the next sort waits for 301
    // more. A dropped row already has 100 rows ranked before it, so later rows cannot bring it
    // back.
    if (buffer.rows.size() > 4 * buffer.limit) prune_change_rows(buffer.rows, buffer.limit);
  });
}

}  // namespace kv
