/*
 * Checks the last stretch of a likeness job, from finished hashes to what a caller is shown.
 * Groups of ids are looked up in the tree to get names and paths, with caps on the lists but not
 * on the totals. A status query groups the stored hashes on demand and keeps the latest answer,
 * and a counting grouper shows when that work is really done.
 */
#include "core/media/sim_job.h"

#include <gtest/gtest.h>

#include "support/tree_builder.h"

namespace kv::media {
namespace {

// Holds the tree by reference, so the tree must outlive the returned function.
WithTree over(const Tree& tree) {
  return [&tree](const std::function<void(const Tree&)>& fn) { fn(tree); };
}

std::vector<SimMember> members(size_t n, NodeId id) {
  return std::vector<SimMember>(n, SimMember{5, id, 7, 640, 480, 0.0});
}

TEST(BuildSimResult, CapsGroupsAndMembersButCountsAll) {
  const Tree tree = kvtest::TreeBuilder("/d").file("p/a.png", 5).build();
  // The root is node 0 and the folder p is node 1, which makes the file node 2.
  const NodeId file = 2;
  ASSERT_EQ(tree.node_count(), 3u);
  std::vector<std::vector<SimMember>> groups;
  groups.push_back(members(150, file));
  groups.push_back(members(100, file));
  for (int i = 0; i < 299; ++i) groups.push_back(members(2, file));
  groups[2][1].id = 99;  // no longer in the tree
  const SimResult r = build_sim_result(over(tree), groups, {}, 7);
  EXPECT_EQ(r.files, 7u);
  EXPECT_EQ(r.total_groups, 301u);
  // Totals are taken before the caps and the lookup: the 301st group, the 50 cut members and the
  // vanished id 99 all count.
  EXPECT_EQ(r.total_files, 150u + 100u + 299u * 2u);
  ASSERT_EQ(r.groups.size(), 300u);
  ASSERT_EQ(r.more.size(), 300u);
  EXPECT_EQ(r.groups[0].size(), 100u);
  EXPECT_EQ(r.more[0], 50u);
  EXPECT_EQ(r.more[1], 0u);
  // The vanished member is dropped but its group stays, even with a single item left.
  EXPECT_EQ(r.groups[2].size(), 1u);
  const SimItem& it = r.groups[0][0];
  EXPECT_EQ(it.name, "a.png");
  EXPECT_EQ(it.folder, "/d/p");
  EXPECT_EQ(it.path, "/d/p/a.png");
  EXPECT_EQ(it.width, 640u);
  EXPECT_FALSE(it.kept);
}

TEST(SimJobStatus, NoResultWhileRunningThenOneGroupingPerThreshold) {
  const Tree tree = kvtest::TreeBuilder("/d").file("a.png", 5).file("b.png", 5).build();
  auto job = new_sim_job<HashedImage>(3);
  int groupings = 0;
  SimGrouper<HashedImage> grouper = [&](const std::vector<HashedImage>& items, uint32_t threshold) {
    ++groupings;
    SimGrouping g;
    if (threshold >= 4) g.groups.push_back({0, 1});
    (void)items;
    return g;
  };
  job->progress.total.store(2);
  job->progress.done.store(1);
  SimStatus s = sim_job_status(*job, 4, grouper, over(tree));
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.result);
  EXPECT_FALSE(s.elapsed_ms);
  EXPECT_EQ(s.done, 1u);
  // Polling a running job must not group anything, as its hashes are not complete.
  EXPECT_EQ(groupings, 0);

  std::vector<HashedImage> items(2);
  items[0].id = 1;
  items[1].id = 2;
  items[0].size = items[1].size = 5;
  finish_sim_job(*job, items);
  EXPECT_FALSE(job->running.load());
  // One grouping is stored, for the last threshold asked, so going back from 5 to 4 works it out
  // again.
  for (uint32_t t : {4u, 5u, 4u, 4u}) s = sim_job_status(*job, t, grouper, over(tree));
  EXPECT_EQ(groupings, 3);  // 4, 5 and 4 again; the last 4 is the stored copy
  ASSERT_TRUE(s.result);
  ASSERT_EQ(s.result->groups.size(), 1u);
  EXPECT_EQ(s.result->groups[0][1].path, "/d/b.png");
  EXPECT_EQ(s.result->groups[0][0].duration, 0.0);
  ASSERT_TRUE(s.elapsed_ms);
  EXPECT_GE(*s.elapsed_ms, 0.0);
}

TEST(SimJobStatus, FinishedEmptyJobHasAnEmptyResult) {
  const Tree tree = kvtest::TreeBuilder("/d").build();
  auto job = new_sim_job<HashedVideo>(1);
  finish_sim_job(*job, std::vector<HashedVideo>{});
  SimGrouper<HashedVideo> none = [](const auto&, uint32_t) { return SimGrouping{}; };
  const SimStatus s = sim_job_status(*job, 4, none, over(tree));
  // A present but empty result tells a finished job that found nothing from one still running.
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->files, 0u);
  EXPECT_TRUE(s.result->groups.empty());
  EXPECT_EQ(s.result->total_groups, 0u);
  EXPECT_EQ(s.result->sequences.count, 0u);
}

}  // namespace
}  // namespace kv::media
