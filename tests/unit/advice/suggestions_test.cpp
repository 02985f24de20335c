/*
 * Checks how background jobs that measure reclaimable space are keyed, replaced and ended, and how
 * their figures reach suggestions. The job tests swap the global thread starter for one that keeps
 * or refuses the task, so no real thread runs and the order is fixed. Each puts an empty starter
 * back, since the setting is shared across tests.
 */
#include "core/advice/suggestions.h"

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "support/tree_builder.h"

namespace {

using kvtest::TreeBuilder;

// The files stay the same for each generation, so a differing job key can only come from the
// generation number.
kv::Tree tree_with_generation(uint64_t g) {
  kv::Tree t = TreeBuilder("/d").file("a.dmp", 10).file("b.log", 2 << 20).build();
  t.generation = g;
  return t;
}

TEST(HonestJob, OneJobPerKeyAndANewKeyCancelsTheOld) {
  std::vector<kv::rt::Task> held;
  // Tasks are only stored here, so both jobs are still pending when the second generation replaces
  // the first; they run later in spawn order.
  kv::set_honest_thread_starter([&](std::string, kv::rt::Task t) { held.push_back(std::move(t)); });
  auto first = kv::spawn_named_job(900, tree_with_generation(1));
  auto again = kv::spawn_named_job(900, tree_with_generation(1));
  EXPECT_EQ(first, again);
  EXPECT_EQ(held.size(), 1u);
  auto second = kv::spawn_named_job(900, tree_with_generation(2));
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(kv::honest_job_with_key(first->key), nullptr);
  EXPECT_EQ(kv::honest_job_with_key(second->key), second);
  kv::set_honest_thread_starter({});
  for (auto& t : held) t();
  // The replaced job ends without publishing; the one in the slot has its figures.
  EXPECT_TRUE(first->finished);
  EXPECT_FALSE(first->result_copy());
  auto r = second->result_copy();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("dumps").listed, 4096u);  // the blocks of a 10-byte file
  EXPECT_FALSE(second->running.load());
}

TEST(HonestJob, AThreadThatCannotStartLeavesTheJobFinishedWithoutAResult) {
  kv::set_honest_thread_starter([](std::string, kv::rt::Task) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto job = kv::spawn_named_job(901, tree_with_generation(1));
  kv::set_honest_thread_starter({});
  job->wait_finished();  // returns at once
  EXPECT_FALSE(job->running.load());
  EXPECT_FALSE(job->result_copy());
}

// The figures are the accounting's own, in blocks on the disk: small files free more than their
// sizes add up to, a sparse one less.
TEST(Suggestions, FiguresAreTheBlocksFreedAndOnlyDeletableRulesCountInTheHeader) {
  const kv::RuleSet& rules = kv::cleanup_rules();
  auto index = [&](const std::string& id) {
    for (uint32_t i = 0; i < rules.rules.size(); ++i)
      if (rules.rules[i].id == id) return i;
    // An unknown id yields 0, the same as the first rule.
    return 0u;
  };
  kv::HonestMap map;
  map["dumps"].freed = 500;
  map["dumps"].shared = 20;
  map["dumps"].estimated = true;
  map["git-history"].freed = 70;
  map["virtual-disks"].freed = 30;
  map["logs"].freed = 4;
  // The group's own 300 differs from the map's 500, which shows that the freed figure is taken
  // from the map.
  kv::RuleGroup g{{1, 2}, index("dumps"), 300};
  auto s = kv::make_suggestion(g, rules, &map);
  EXPECT_EQ(s.freed, 500u);
  EXPECT_EQ(s.shared, 20u);
  EXPECT_TRUE(s.estimated);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.evidence, "");
  auto none = kv::make_suggestion(g, rules, nullptr);
  EXPECT_FALSE(none.freed);
  EXPECT_FALSE(none.shared);
  EXPECT_FALSE(none.estimated);
  // Dumps and logs give 500 + 4 = 504; the 70 of git-history, the 30 of virtual-disks and the 20
  // shared bytes stay out.
  EXPECT_EQ(kv::honest_reclaimable(map, rules), 504u);
}

}  // namespace
