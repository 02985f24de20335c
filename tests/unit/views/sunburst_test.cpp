/*
 * Checks how a folder tree becomes the arcs of a ring chart. sunburst_rings returns a flat list
 * ordered by depth and then by start, in which the children of a folder lie end to end from the
 * folder's own start. Children with too small a share of the whole are joined into one arc that
 * carries the id of their parent. The tests cover that bound, the choice of metric and colour,
 * and, on generated trees, the geometry of the list.
 */
#include "core/views/sunburst.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

NodeId id_of(const Tree& t, const std::string& rel) { return *find_by_path(t, "/data/" + rel); }

std::vector<SunburstNode> rings(const Tree& t, NodeId id, int r = 4, std::string_view m = "size") {
  return sunburst_rings(t, id, r, kSunburstMinShare, m);
}

// A folder's own arc and the merged arc of its small children share one id, so merged says which
// is wanted. The pointer leads into arcs, which must outlive it.
const SunburstNode* arc_of(const std::vector<SunburstNode>& arcs, NodeId id, bool merged = false) {
  for (const auto& a : arcs)
    if (a.id == id && (a.merged > 0) == merged) return &a;
  return nullptr;
}

TEST(Sunburst, SmallChildrenMergeIntoOneOthersArcPerParent) {
  Tree t =
      TreeBuilder().file("big.bin", 9880).file("f/a", 100).file("f/b", 10).file("f/c", 10).build();
  // The whole is 10,000 bytes, so the bound of a quarter of one per cent is 25. f/a with 100
  // stays; b and c with 10 each are joined. Measured against f's own 120 bytes they would be over
  // 8 per cent and stay, so the share is taken of the whole chart.
  auto arcs = rings(t, 0);
  ASSERT_EQ(arcs.size(), 4u);
  const SunburstNode* o = arc_of(arcs, id_of(t, "f"), true);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->depth, 2);
  EXPECT_EQ(o->merged, 2u);
  EXPECT_EQ(o->value, 20u);
  EXPECT_EQ(o->name, "2 others");
  EXPECT_FALSE(o->dir);
  EXPECT_EQ(o->cat, 0);
  const SunburstNode* a = arc_of(arcs, id_of(t, "f/a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(o->a0, a->a1);  // after its parent's last real child
}

TEST(Sunburst, TheShareBoundIsTakenInSinglePrecision) {
  // 49,999,999 of 2e10 is just below a quarter of one per cent as a double, equal to it as f32.
  const uint64_t total = 20'000'000'000ull;
  Tree t = TreeBuilder()
               .file("edge", 49'999'999)
               .file("exact", 50'000'000)
               .file("below", 49'000'000)
               .file("rest", total - 49'999'999 - 50'000'000 - 49'000'000)
               .build();
  auto arcs = rings(t, 0, 1);
  EXPECT_NE(arc_of(arcs, id_of(t, "edge")), nullptr);
  EXPECT_NE(arc_of(arcs, id_of(t, "exact")), nullptr);
  EXPECT_EQ(arc_of(arcs, id_of(t, "below")), nullptr);
  ASSERT_NE(arc_of(arcs, 0, true), nullptr);
  EXPECT_EQ(arc_of(arcs, 0, true)->merged, 1u);
}

TEST(Sunburst, FolderColoursTakeTheLargestCategoryTiesToTheHigherCode) {
  // kind bits: category << 12.
  Tree t = TreeBuilder()
               .file("tie/a", 500, {.kind = 2 << 12})
               .file("tie/b", 500, {.kind = 5 << 12})
               .file("tie/deep/c", 1, {.kind = 1 << 12})
               .file("empties/x", 0, {.kind = 1 << 12})
               .file("empties/y", 0, {.kind = 3 << 12})
               .file("vid/deep/deeper/deepest/v", 900, {.kind = 1 << 12})
               .file("vid/pics/p", 1000, {.kind = 3 << 12})
               .dir("nofiles/inner")
               .build();
  // Arcs are sized by file count here, but colours still weigh bytes. In empties, categories 1 and
  // 3 have one file each, so counting files would give 3; with no bytes in it all categories tie
  // at 0 and the highest code, 9, wins.
  auto arcs = rings(t, 0, 1, "files");
  for (const char* d : {"tie", "empties", "vid"})
    ASSERT_NE(arc_of(arcs, id_of(t, d)), nullptr) << d;
  EXPECT_EQ(arc_of(arcs, id_of(t, "tie"))->cat, 5);
  EXPECT_EQ(arc_of(arcs, id_of(t, "empties"))->cat, 9);
  // The colour pass looks below the rings shown.
  EXPECT_EQ(arc_of(arcs, id_of(t, "vid"))->cat, 3);
  // No files: value 0 under "files", drawn nowhere and not merged either.
  EXPECT_EQ(arc_of(arcs, id_of(t, "nofiles")), nullptr);
  EXPECT_EQ(arc_of(arcs, 0, true), nullptr);
  // Nested listed folders each get their own sums.
  auto deep = rings(t, 0, 6, "size");
  ASSERT_NE(arc_of(deep, id_of(t, "vid/deep/deeper")), nullptr);
  EXPECT_EQ(arc_of(deep, id_of(t, "vid"))->cat, 3);
  EXPECT_EQ(arc_of(deep, id_of(t, "vid/deep"))->cat, 1);
  EXPECT_EQ(arc_of(deep, id_of(t, "vid/deep/deeper"))->cat, 1);
}

TEST(Sunburst, MetricTextsAndStableOrder) {
  Tree t = TreeBuilder()
               .file("a", 100, {.alloc = 100})
               .file("b", 100, {.alloc = 100})
               .file("c", 10, {.alloc = 10000})
               .build();
  struct Case {
    std::string_view metric;
    NodeId first;
    uint64_t first_value;
  } cases[] = {{"size", 1, 100},  {"", 1, 100},        {"SIZE", 1, 100},
               {"bogus", 1, 100}, {"alloc", 3, 10000}, {"files", 1, 1}};
  // Texts that name no metric fall back to size. Ids follow the order of building, so a is 1, b is
  // 2 and c is 3.
  for (const Case& c : cases) {
    auto arcs = rings(t, 0, 1, c.metric);
    ASSERT_EQ(arcs.size(), 3u) << c.metric;
    EXPECT_EQ(arcs[0].id, c.first) << c.metric;
    EXPECT_EQ(arcs[0].value, c.first_value) << c.metric;
    EXPECT_EQ(arcs[0].a0, 0.0f);
  }
  // Equal values, smaller id first.
  auto sized = rings(t, 0, 1);
  EXPECT_EQ(sized[1].id, 2u);
}

TEST(Sunburst, EmptyInputsAndRemovedNodes) {
  Tree t = TreeBuilder().file("f", 10).dir("empty").file("d/gone", 50).file("d/kept", 50).build();
  EXPECT_TRUE(rings(t, id_of(t, "f")).empty());
  EXPECT_TRUE(rings(t, id_of(t, "empty")).empty());
  remove_subtree(t, id_of(t, "d/gone"));
  auto arcs = rings(t, 0);
  EXPECT_EQ(arc_of(arcs, id_of(t, "d/gone")), nullptr);
  EXPECT_NE(arc_of(arcs, id_of(t, "d/kept")), nullptr);
}

TEST(Sunburst, GeneratedTreesGiveContiguousArcsInsideTheirParents) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    TreeBuilder b;
    std::uniform_int_distribution<int> fan(1, 12), coin(0, 3), exp(0, 24);
    std::vector<std::string> dirs{""};
    for (int i = 0; i < 400; ++i) {
      // This reference dies if push_back below makes the vector grow, so path is built from it
      // first.
      const std::string& parent = dirs[rng() % dirs.size()];
      std::string path = parent + (parent.empty() ? "" : "/") + "n" + std::to_string(i);
      // About one entry in four becomes a folder while its path is short, which bounds the depth.
      // It is only noted as a possible parent and enters the tree once a file is placed below it.
      if (coin(rng) == 0 && path.size() < 40)
        dirs.push_back(path);
      else
        b.file(path, exp(rng) == 0 ? 0 : (uint64_t{1} << exp(rng)));
    }
    const Tree t = b.build();
    for (int r : {1, 3, 6}) {
      auto arcs = rings(t, 0, r);
      // Holds where the next child must start and the folder's own arc, which is null for the
      // undrawn root. As arcs come ordered by depth, a folder's entry exists before its children
      // are met.
      std::map<NodeId, std::pair<float, const SunburstNode*>> next;  // parent -> running end
      next[0] = {0.0f, nullptr};
      const SunburstNode* prev = nullptr;
      for (const auto& a : arcs) {
        ASSERT_LE(a.depth, r);
        if (prev) {
          EXPECT_TRUE(prev->depth < a.depth || (prev->depth == a.depth && prev->a0 <= a.a0));
        }
        prev = &a;
        const NodeId parent = a.merged ? a.id : t.node(a.id).parent;
        ASSERT_TRUE(next.count(parent)) << "seed " << seed << " arc of " << a.id;
        EXPECT_EQ(a.a0, next[parent].first) << "seed " << seed;
        EXPECT_LE(a.a0, a.a1);
        next[parent].first = a.a1;
        if (next[parent].second) {
          EXPECT_LE(a.a1, next[parent].second->a1 + 1e-6f);
        }
        // Children start where their folder starts. A merged arc has dir false, so it cannot
        // overwrite the entry of the parent whose id it carries.
        if (a.dir) next[a.id] = {a.a0, &a};
      }
    }
  }
}

}  // namespace
}  // namespace kv
