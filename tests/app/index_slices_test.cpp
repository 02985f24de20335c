// The commands that walk the node array in slices of short holds: over a tree of many slices
// they answer what one pass gives, and a tree that changes between two holds starts the walk
// again, so no answer mixes two states of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/commands/index_slices.h"
#include "core/index/mutate.h"
#include "core/index/search.h"
#include "core/index/tree_ops.h"
#include "core/views/analysis.h"
#include "core/views/longpaths.h"
#include "harness.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;

Tree many_slices() {
  kvtest::TreeBuilder b("/data");
  const std::string deep(240, 'd');
  for (size_t i = 0; i < 3 * kIdsPerHold / 2; ++i)
    b.file("g" + std::to_string(i % 13) + "/" + (i % 997 == 0 ? deep + "/" : "") + "f" +
               std::to_string(i) + (i % 3 ? ".txt" : ".jpg"),
           i % 1000);
  return b.build();
}

// Two slices of the search, the second short; sizes tie often and some names are not UTF-8.
const Tree& two_search_slices() {
  static const Tree t = [] {
    kvtest::TreeBuilder b("/data");
    for (size_t i = 0; i < kSearchIdsPerHold + 20000; ++i)
      b.file("g" + std::to_string(i % 13) + "/f" + std::to_string(i) + (i % 7 ? "" : "\xFF") +
                 (i % 3 ? ".txt" : ".jpg"),
             i % 1000);
    return b.build();
  }();
  return t;
}

TEST(Slices, TheSearchOverTwoSlicesAnswersWhatOnePassGives) {
  AppState app;
  const Tree& t = two_search_slices();
  ASSERT_GT(t.node_count(), kSearchIdsPerHold);
  ASSERT_LE(t.node_count(), 2 * kSearchIdsPerHold);
  kvtest::install_index(app, t);
  int holds = 0;
  set_lock_hook([&](const char* label) { holds += std::string_view(label) == "search"; });
  const json found = call(app, "search", {{"query", {{"text", "F1"}, {"limit", 300}}}}).value;
  set_lock_hook({});
  EXPECT_EQ(holds, 2);
  Query q;
  q.text = "F1";
  q.limit = 300;
  const SearchOutcome want = run_search(t, q);
  EXPECT_EQ(found["total"], want.total);
  EXPECT_EQ(found["totalSize"], want.total_size);
  EXPECT_EQ(found["totalAlloc"], want.total_alloc);
  ASSERT_EQ(found["rows"].size(), want.ids.size());
  for (size_t i = 0; i < want.ids.size(); ++i) EXPECT_EQ(found["rows"][i]["id"], want.ids[i]);
}

TEST(Slices, CommandsOverManySlicesAnswerWhatOnePassGives) {
  AppState app;
  const Tree t = many_slices();
  ASSERT_GT(t.node_count(), kIdsPerHold);
  kvtest::install_index(app, t);

  const json types = call(app, "analysis_types", {{"id", 0}}).value;
  const std::vector<CategoryRow> rows = type_breakdown(t, 0);
  ASSERT_EQ(types.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(types[i]["files"], rows[i].files);
    EXPECT_EQ(types[i]["size"], rows[i].size);
    EXPECT_EQ(types[i]["exts"].size(), rows[i].exts.size());
  }

  const json longs = call(app, "long_paths", {{"id", 0}, {"limit", 1000}}).value;
  const auto lp = long_path_files(t, 0, kLongPathLimit, SIZE_MAX);
  ASSERT_FALSE(lp.empty());
  EXPECT_EQ(longs["total"], lp.size());
  ASSERT_EQ(longs["rows"].size(), lp.size());
  for (size_t i = 0; i < lp.size(); ++i) EXPECT_EQ(longs["rows"][i]["id"], lp[i].first);
}

// A file removed between the two holds of a search, after the slice that counted it, is not in
// the answer: the search starts again on the changed tree and drops what it had gathered, so
// the answer is the one pass over the new tree.
TEST(Slices, ASearchOfATreeChangedBetweenHoldsAnswersForTheNewTree) {
  AppState app;
  const Tree& t = two_search_slices();
  auto state = kvtest::install_index(app, t);
  Query q;
  q.text = "f1";
  q.limit = 50;
  const SearchOutcome before = run_search(t, q);
  // A file among the rows, from the first slice.
  const auto in_first = std::find_if(before.ids.begin(), before.ids.end(),
                                     [](NodeId id) { return id < kSearchIdsPerHold; });
  ASSERT_NE(in_first, before.ids.end());
  const NodeId gone = *in_first;
  int holds = 0;
  set_lock_hook([&](const char* label) {
    if (std::string_view(label) != "search" || ++holds != 2) return;
    std::lock_guard lk(state->mutex);
    remove_subtree(state->tree, gone);
  });
  const json found = call(app, "search", {{"query", {{"text", "f1"}, {"limit", 50}}}}).value;
  set_lock_hook({});
  // Two slices, and the first again after the change.
  EXPECT_EQ(holds, 3);
  Tree changed = t;
  remove_subtree(changed, gone);
  const SearchOutcome want = run_search(changed, q);
  EXPECT_EQ(want.total, before.total - 1);
  EXPECT_NE(want.ids, before.ids);
  EXPECT_EQ(found["total"], want.total);
  EXPECT_EQ(found["totalSize"], want.total_size);
  EXPECT_EQ(found["totalAlloc"], want.total_alloc);
  ASSERT_EQ(found["rows"].size(), want.ids.size());
  for (size_t i = 0; i < want.ids.size(); ++i) EXPECT_EQ(found["rows"][i]["id"], want.ids[i]);
}

// The small-items lists are ordered with no lock held and their rows taken in one more hold; a
// file removed just before that hold starts the lists again, so the answer is the new tree's.
TEST(Slices, SmallItemsOfATreeChangedBeforeTheirRowsAnswerForTheNewTree) {
  AppState app;
  kvtest::TreeBuilder b("/d");
  for (int i = 0; i < 10; ++i) b.file("z/zero" + std::to_string(i), 0).dir("e" + std::to_string(i));
  b.file("p.png", 10);
  const Tree t = b.build();
  auto state = kvtest::install_index(app, t);
  const NodeId gone = *find_by_path(t, "/d/z/zero3");
  const json before = call(app, "small_stuff", {{"id", 0}, {"limit", 100}}).value;
  ASSERT_EQ(before["zeroFiles"]["total"], 10);
  int holds = 0;
  set_lock_hook([&](const char* label) {
    if (std::string_view(label) != "small_stuff" || ++holds != 3) return;
    std::lock_guard lk(state->mutex);
    remove_subtree(state->tree, gone);
  });
  const json after = call(app, "small_stuff", {{"id", 0}, {"limit", 100}}).value;
  set_lock_hook({});
  // The walk, the paths and the rows, then all three again.
  EXPECT_EQ(holds, 6);
  const json& zero = after["zeroFiles"];
  EXPECT_EQ(zero["total"], 9);
  ASSERT_EQ(zero["rows"].size(), 9u);
  for (const json& r : zero["rows"]) EXPECT_NE(r["id"], gone);
  for (const json& id : zero["ids"]) EXPECT_NE(id, gone);
  EXPECT_EQ(after["emptyDirs"], before["emptyDirs"]);
  EXPECT_EQ(after["checkable"], 1);
}

// A change between two holds (here made in the hold of a slice, as another command would make
// it between them) starts the work again on the new tree; after three changes the rest is done
// in one hold.
TEST(Slices, ATreeThatChangesBetweenHoldsStartsTheWorkAgain) {
  AppState app;
  auto state = kvtest::install_index(app, kvtest::TreeBuilder("/d").file("a", 1).build());
  for (int changes : {1, 3, 5}) {
    SCOPED_TRACE(changes);
    int begun = 0, steps = 0, left = changes;
    bool all_seen = false;
    uint64_t finished_on = 0;
    in_slices(
        *state, "test",
        [&](const Tree&) {
          ++begun;
          steps = 0;
          return true;
        },
        [&](Tree& t, bool all) {
          all_seen = all_seen || all;
          if (++steps == 2 && left > 0) {
            --left;
            ++t.generation;
          }
          return all || steps == 4;
        },
        [&](Tree& t) { finished_on = t.generation; });
    EXPECT_EQ(begun, 1 + std::min(changes, 3));
    EXPECT_EQ(all_seen, changes >= 3);
    std::lock_guard lk(state->mutex);
    EXPECT_EQ(finished_on, state->tree.generation);
  }
  // A begin that refuses ends the work before any step.
  int steps = 0;
  in_slices(
      *state, "test", [](const Tree&) { return false; }, [&](Tree&, bool) { return ++steps > 0; },
      [](Tree&) { ADD_FAILURE(); });
  EXPECT_EQ(steps, 0);
}

}  // namespace
}  // namespace kv
