#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/index/categories.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;
constexpr uint64_t GB = 1ull << 30;

NodeId at(const Tree& t, const char* p) { return *find_by_path(t, p); }

TEST(Finalize, FolderCategoryIsTheLargestSumWithTiesToTheLowerCode) {
  Tree t = TreeBuilder("/r")
               .file("mixed/a.mp4", 5 * GB)
               .file("mixed/b.png", 5 * GB)
               .file("empties/a.mp4", 0)
               .file("empties/b.txt", 0)
               .file("docs/big.mp4", 10 * GB)
               .file("docs/small.pdf", 1 << 20)
               .build();
  EXPECT_EQ(t.node(at(t, "/r/mixed")).category(), 1);
  EXPECT_EQ(t.node(at(t, "/r/empties")).category(), 0);
  EXPECT_EQ(t.node(at(t, "/r/docs")).category(), 1);
  const NodeId docs = at(t, "/r/docs");
  remove_subtree(t, at(t, "/r/docs/big.mp4"));
  const NodeId gone = at(t, "/r/empties");
  remove_subtree(t, gone);
  finalize_tree(t);
  EXPECT_EQ(t.node(docs).category(), 4);
  EXPECT_FALSE(t.node(gone).is_live());
}

TEST(Finalize, ChildOrderIsSizeDescendingThenLowerId) {
  Tree t = TreeBuilder("/r").file("a", 10).file("b", 30).file("c", 30).build();
  EXPECT_EQ(std::vector<uint32_t>(t.child_order.begin() + 1, t.child_order.end()),
            (std::vector<uint32_t>{2, 3, 1}));
}

TEST(Remove, TakesTotalsOffEveryAncestorWithoutWrapping) {
  Tree t = TreeBuilder("/r")
               .file("d/f.txt", 10)
               .file("d/s/x", 1)
               .file("d/s/y", 1)
               .file("d/z", 1)
               .build();
  const uint64_t g = t.generation;
  EXPECT_EQ(remove_subtree(t, at(t, "/r/d/f.txt")), 10u);
  EXPECT_EQ(t.node(0).size, 3u);
  EXPECT_EQ(t.node(0).files, 3u);
  EXPECT_EQ(t.generation, g + 1);
  Tree u = TreeBuilder("/r").file("d/a", 1).file("d/b", 1).file("d/c", 1).file("d/s/e", 0).build();
  const uint32_t dirs_before = u.node(0).dirs;
  remove_subtree(u, at(u, "/r/d"));
  EXPECT_EQ(u.node(0).files, 0u);
  EXPECT_EQ(u.node(0).dirs, dirs_before - 2);
  // An item larger than what an ancestor recorded leaves that ancestor at 0.
  Tree v = TreeBuilder("/r").file("d/big", 100).build();
  v.node(at(v, "/r/d")).size = 40;
  remove_subtree(v, at(v, "/r/d/big"));
  EXPECT_EQ(v.node(at(v, "/r/d")).size, 0u);

  const uint64_t gv = v.generation;
  EXPECT_EQ(remove_subtree(v, 0), 0u);
  EXPECT_EQ(remove_subtree(v, at(v, "/r/d") + 1), 0u);  // already removed
  EXPECT_EQ(remove_subtree(v, 999), 0u);
  EXPECT_EQ(v.generation, gv);
}

TEST(Detach, EmptiesTheFolderAndMarksItALink) {
  Tree t = TreeBuilder("/r").file("m/a", 1).file("m/b", 2).file("m/c", 4).file("o", 8).build();
  const NodeId m = at(t, "/r/m");
  EXPECT_EQ(detach_children_as_link(t, m), 7u);
  EXPECT_TRUE(t.node(m).is_reparse());
  EXPECT_EQ(t.node(0).size, 8u);
  EXPECT_EQ(find_by_path(t, "/r/m/a"), std::nullopt);
}

TEST(Graft, ReplacesChildrenAndTakesFreshState) {
  Tree t = TreeBuilder("/r")
               .file("keep.txt", 5)
               .file("f/old.mp4", 100)
               .dir("f", {.flags = kFlagDenied | kFlagPending})
               .excluded("f")
               .build();
  const NodeId f = at(t, "/r/f");
  const NodeId old = at(t, "/r/f/old.mp4");
  // The tree's list comes from another run: its ids differ from the process table.
  t.extensions = {"", "txt", "mp4"};
  for (auto& n : t.nodes)
    if (!n.is_dir()) n.kind = static_cast<uint16_t>((n.kind & 0xF000) | (n.size == 5 ? 1 : 2));

  Tree fresh =
      TreeBuilder("/r/f").file("new.webm", 30).file("sub/x.mp4", 7).excluded("sub").build();
  const NodeId base = static_cast<NodeId>(t.node_count() - 1);
  graft_subtree(t, f, std::move(fresh));

  EXPECT_FALSE(t.node(old).is_live());
  EXPECT_EQ(t.node(f).size, 37u);
  EXPECT_EQ(t.node(0).size, 42u);
  EXPECT_EQ(t.node(0).files, 3u);
  EXPECT_EQ(t.node(f).flags & (kFlagDenied | kFlagPending), 0);
  EXPECT_EQ(t.node(f).name_len(), 1);
  EXPECT_FALSE(t.excluded.count(f));
  const NodeId sub = at(t, "/r/f/sub");
  EXPECT_TRUE(t.excluded.count(sub));
  EXPECT_GT(sub, base);
  // Every file's extension id names its own extension in the tree's list.
  for (const char* p : {"/r/f/new.webm", "/r/f/sub/x.mp4", "/r/keep.txt"}) {
    const Node& n = t.node(at(t, p));
    ASSERT_LT(n.ext_id(), t.extensions.size()) << p;
    EXPECT_EQ(t.extensions[n.ext_id()], *file_extension(p)) << p;
  }
  EXPECT_EQ(t.node(at(t, "/r/f/sub/x.mp4")).ext_id(), 2);
  EXPECT_EQ(t.node(f).category(), 1);

  Tree only = TreeBuilder("/r/f").build();
  graft_subtree(t, f, std::move(only));
  EXPECT_EQ(t.node(f).first_child, kNoNode);
  EXPECT_EQ(t.node(f).child_count, 0u);
  EXPECT_EQ(t.node(0).size, 5u);
}

// A graft given the sums of its folder's ancestors (gathered in slices of a few ids) finalizes
// only the new nodes and the ancestors; the tree must come out as finalizing all of it makes it.
TEST(Graft, WithTheAncestorsSumsTheTreeIsAsAFullFinalizeLeavesIt) {
  const auto base = [] {
    return TreeBuilder("/r")
        .file("docs/report.pdf", 40 * GB)
        .file("a/b/f/old.mp4", 100 * GB)
        .file("a/b/f/deep/older.mkv", 3 * GB)
        .file("a/b/pic.png", 2 * GB)
        .file("a/song.mp3", 1 * GB)
        .file("z.txt", 5)
        .build();
  };
  struct Case {
    const char* folder;
    Tree (*fresh)();
  };
  const Case cases[] = {
      // The ancestors' category turns from videos to documents and pictures.
      {"/r/a/b/f",
       [] { return TreeBuilder("/r/a/b/f").file("n.txt", 1).file("s/x.png", 9 * GB).build(); }},
      // Grown: the folder now outweighs its siblings, and the ancestors' child order changes.
      {"/r/a/b/f", [] { return TreeBuilder("/r/a/b/f").file("huge.iso", 500 * GB).build(); }},
      // Emptied.
      {"/r/a/b/f", [] { return TreeBuilder("/r/a/b/f").build(); }},
      // The root itself.
      {"/r", [] { return TreeBuilder("/r").file("only.zip", 3).file("d/e.mp4", 1).build(); }},
      // A folder that had no children.
      {"/r/docs", [] { return TreeBuilder("/r/docs").file("x.pdf", 1).file("y.pdf", 2).build(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Tree whole = base();
    Tree part = base();
    if (std::string_view(c.folder) == "/r/docs") {
      for (Tree* t : {&whole, &part})
        graft_subtree(*t, at(*t, "/r/docs"), TreeBuilder("/r/docs").build());
    }
    const NodeId f = at(whole, c.folder);
    GraftSums sums(part, f);
    while (!sums.done()) sums.step(part, 3);
    graft_subtree(whole, f, c.fresh());
    graft_subtree(part, f, c.fresh(), &sums);
    ASSERT_EQ(part.nodes.size(), whole.nodes.size());
    for (size_t i = 0; i < whole.nodes.size(); ++i)
      EXPECT_EQ(std::memcmp(&part.nodes[i], &whole.nodes[i], sizeof(Node)), 0) << "node " << i;
    EXPECT_EQ(part.child_order, whole.child_order);
    EXPECT_EQ(part.generation, whole.generation);
    EXPECT_TRUE(part.finalized);
  }
  // Sums made for another folder, or not done, are not used: the tree is finalized whole.
  Tree whole = base();
  const NodeId f = at(whole, "/r/a/b/f");
  graft_subtree(whole, f, TreeBuilder("/r/a/b/f").file("n.txt", 1).build());
  for (bool done : {true, false}) {
    Tree t = base();
    GraftSums other(t, done ? at(t, "/r/a") : f);
    other.step(t, done ? 0 : 2);
    graft_subtree(t, f, TreeBuilder("/r/a/b/f").file("n.txt", 1).build(), &other);
    EXPECT_EQ(t.node(at(t, "/r/a")).category(), whole.node(at(whole, "/r/a")).category());
    EXPECT_EQ(t.child_order, whole.child_order);
  }
}

TEST(SharedBlocks, EachFileHoldsItsBlocksOnceOnTheNameThatSortsFirst) {
  Tree t = TreeBuilder("/r")
               .file("a/x1", 100, {.alloc = 4096})
               .file("a/b/c/x2", 100, {.alloc = 4096})
               .file("a/b/c/x3", 100, {.alloc = 4096})
               .file("d/x4", 100, {.alloc = 4096})
               .file("d/y1", 7, {.alloc = 8192})
               .file("a/b/y2", 7, {.alloc = 8192})
               .file("d/z", 5, {.alloc = 512})
               .build();
  const NodeId x1 = at(t, "/r/a/x1"), x2 = at(t, "/r/a/b/c/x2"), x3 = at(t, "/r/a/b/c/x3"),
               x4 = at(t, "/r/d/x4"), y1 = at(t, "/r/d/y1"), y2 = at(t, "/r/a/b/y2");
  // By path, not by id: a/b/c/x2 before a/x1 ("b" < "x1"), a/b/y2 before d/y1; a walk numbers
  // its folders in the order its workers reach them.
  const NodeId first_x = x2, first_y = y2;
  ASSERT_LT(x1, x2);
  ASSERT_LT(y1, y2);
  // One name of the file z only: nothing to share.
  count_shared_blocks_once(t, {{1, 10, x2},
                               {1, 10, x4},
                               {1, 10, x1},
                               {1, 10, x3},
                               {1, 11, y2},
                               {1, 11, y1},
                               {2, 10, at(t, "/r/d/z")}});
  for (NodeId id : {x1, x2, x3, x4}) EXPECT_EQ(t.node(id).alloc, id == first_x ? 4096u : 0u) << id;
  for (NodeId id : {y1, y2}) EXPECT_EQ(t.node(id).alloc, id == first_y ? 8192u : 0u) << id;
  EXPECT_EQ(t.node(0).alloc, 4096u + 8192 + 512);
  EXPECT_EQ(t.node(0).size, 4 * 100u + 2 * 7 + 5);
  // Every folder holds what its own names still carry.
  Tree again = t;
  recount_totals(again);
  for (NodeId id = 0; id < t.node_count(); ++id) EXPECT_EQ(t.node(id).alloc, again.node(id).alloc);
}

}  // namespace
}  // namespace kv
