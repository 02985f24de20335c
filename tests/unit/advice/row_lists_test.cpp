/*
 * Checks how node ids of an in-memory tree become plain records: display rows for a list of ids,
 * and delete items that later turn into activity log entries. Results are compared by position, so
 * the order of the input matters throughout.
 */
#include "core/advice/row_lists.h"

#include <gtest/gtest.h>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace {

TEST(RowLists, RowsForIdsKeepOrderDuplicatesAndRemovedNodes) {
  kv::Tree t = kvtest::TreeBuilder("/d").file("a", 1).file("b/c", 2).file("e", 3).build();
  const kv::NodeId a = *kv::find_by_path(t, "/d/a");
  const kv::NodeId c = *kv::find_by_path(t, "/d/b/c");
  // Removed before the rows are asked for, so rows[1] shows that a removed node still gives its
  // name and folder.
  kv::remove_subtree(t, c);
  auto rows = kv::rows_for_ids(t, {a, c, a, 0, 999});
  ASSERT_EQ(rows.size(), 4u);  // the id beyond the tree is skipped
  EXPECT_EQ(rows[0].row.name, "a");
  EXPECT_EQ(rows[1].row.name, "c");
  EXPECT_EQ(rows[1].folder, "/d/b");
  EXPECT_EQ(rows[2].row.id, a);
  // Id 0 is the root, which has no folder above it.
  EXPECT_EQ(rows[3].folder, "");
  EXPECT_TRUE(kv::rows_for_ids(t, {}).empty());
}

TEST(RowLists, DeleteItemsAndTheirActivityLogItems) {
  kv::Tree t = kvtest::TreeBuilder("/d")
                   .file("f", 5)
                   .file("dir/x", 7)
                   .dir("link", {.flags = kv::kFlagReparse})
                   .build();
  std::vector<kv::DeleteItem> items;
  for (const char* p : {"/d/f", "/d/dir", "/d/link"})
    items.push_back(kv::delete_item_of(t, *kv::find_by_path(t, p)));
  EXPECT_FALSE(items[0].is_dir);
  EXPECT_TRUE(items[1].is_dir);
  // The count and size come from below the folder: dir holds just x, with 7 bytes.
  EXPECT_EQ(items[1].files, 1u);
  EXPECT_EQ(items[1].size, 7u);
  EXPECT_FALSE(items[2].is_dir) << "a link is removed as itself";
  auto job = kv::copy_delete_items(items);
  ASSERT_EQ(job.size(), 3u);
  EXPECT_EQ(job[1].path, "/d/dir");
  EXPECT_FALSE(job[2].is_dir);

  struct Case {
    const char* what;
    // Being stopped wins over not being gone: d and l stand in both lists in the third case and
    // give no entry at all, rather than a failed one.
    std::vector<kv::NodeId> stopped;
    std::unordered_set<kv::NodeId> not_gone;
    std::vector<std::pair<std::string, bool>> want;
  };
  const kv::NodeId f = items[0].id, d = items[1].id, l = items[2].id;
  const Case cases[] = {
      {"all went", {}, {}, {{"/d/f", true}, {"/d/dir", true}, {"/d/link", true}}},
      {"one failed, one partial",
       {},
       {f, d},
       {{"/d/f", false}, {"/d/dir", false}, {"/d/link", true}}},
      {"stopped ones left out", {d, l}, {d, l}, {{"/d/f", true}}},
      {"every item stopped", {f, d, l}, {f, d, l}, {}},
  };
  for (const Case& c : cases) {
    auto got = kv::history_items_of_run(items, c.stopped, c.not_gone);
    std::vector<std::pair<std::string, bool>> pairs;
    for (const auto& i : got) pairs.emplace_back(i.path, i.ok);
    EXPECT_EQ(pairs, c.want) << c.what;
  }
  EXPECT_EQ(kv::history_items_of_run(items, {}, {d})[1].size, 7u)
      << "a partial item keeps its size";
}

}  // namespace
