/*
 * Checks the steps that turn a selection into a delete plan: rule ids and running process names
 * become programs to close, paths are split into allowed and blocked, and the ids are looked up
 * again in the tree to fill the plan. The results are compared as whole vectors, so their order is
 * part of what is tested. The tree is built in memory and the protection environment is made of
 * stubs, so the outcome doesn't depend on the machine's own mounts or files.
 */
#include "core/remove/plan.h"

#include <gtest/gtest.h>

#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

using namespace kv::remove;

// Gives close_apps_for a set of rule ids and process names and expects display labels. A label
// needs both a matching rule and a matching process, and two rules or processes that lead to the
// same program yield it once.
TEST(DeletePlan, ProgramsToClose) {
  struct Case {
    const char* what;
    std::vector<std::string> rules, running;
    std::vector<std::string> want;
  } cases[] = {
      {"node for a node_modules match", {"node-modules"}, {"bash", "node"}, {"Node.js"}},
      {"names are compared in lower case",
       {"dev-caches"},
       {"NODE", "Code"},
       {"Node.js", "VS Code"}},
      {"both python rules give one Python",
       {"pycache", "python-venv"},
       {"python3", "python3.11"},
       {"Python"}},
      {"a versioned python alone", {"pycache"}, {"python3.12"}, {"Python"}},
      {"not a version", {"pycache"}, {"python3.x", "python2"}, {}},
      {"the compiler's label is a catalogue text",
       {"rust-target"},
       {"rustc", "cargo"},
       {"Cargo", kv::translate("proc.rustc")}},
      {"browsers by their Linux names",
       {"browser-cache"},
       {"chromium", "firefox-esr", "brave"},
       {"Chrome", "Brave", "Firefox"}},
      {"unity", {"unity-global"}, {"unityhub"}, {"Unity Hub"}},
      {"rule ids match exactly", {"Node-Modules", "node"}, {"node"}, {}},
      {"nothing running", {"node-modules"}, {}, {}},
  };
  // The labels don't follow the order of the running list: rustc before cargo still gives Cargo
  // first, and chromium, firefox-esr, brave gives Chrome, Brave, Firefox.
  for (const auto& c : cases) EXPECT_EQ(close_apps_for(c.rules, c.running), c.want) << c.what;
  // The table takes its wanted text from the same translate call, so both sides could agree on a
  // wrong text; this pins the wording itself.
  EXPECT_EQ(kv::translate("proc.rustc"), "Rust compiler");
}

// Shows that the two result lists overlap: id 2 gets only a warning and is in allowed as well as
// blocked, while id 3, a mount point, is a hard block and is in blocked alone.
TEST(DeletePlan, ProtectionSplitKeepsWarnOnlyItems) {
  ProtectEnv env;
  env.env = [](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "HOME") return "/home/ann";
    return std::nullopt;
  };
  env.mount_points = {"/", "/home"};
  env.exists = [](const std::string&) { return false; };
  auto s = split_protected({{1, "/home/ann/old"}, {2, "/var/cache/x"}, {3, "/home"}}, env);
  EXPECT_EQ(s.allowed, (std::vector<kv::NodeId>{1, 2}));
  EXPECT_EQ(s.allowed_paths, (std::vector<std::string>{"/home/ann/old", "/var/cache/x"}));
  ASSERT_EQ(s.blocked.size(), 2u);
  EXPECT_EQ(s.blocked[0].id, 2u);
  EXPECT_TRUE(s.blocked[0].warn_only);
  EXPECT_EQ(s.blocked[1].id, 3u);
  EXPECT_FALSE(s.blocked[1].warn_only);
  EXPECT_EQ(s.blocked[1].reason, kv::translate("block.root"));
}

TEST(DeletePlan, SecondLookAtTheTree) {
  kv::Tree t = kvtest::TreeBuilder("/p")
                   .file("proj/node_modules/lib/index.js", 1000)
                   .file("proj/src/main.js", 10)
                   .file("big.iso", 4096)
                   .file("exact.bin", 2048)
                   .build();
  // Dereferences the lookup without a check, so the path has to be found in the tree.
  auto id = [&](const char* p) { return *kv::find_by_path(t, p); };
  // One rule with one matched folder. A rule counts for a selected node at or below its match, not
  // for a folder above it.
  const std::vector<RuleHits> hits = {{{id("/p/proj/node_modules")}, "node-modules"}};
  struct Case {
    const char* what;
    std::vector<kv::NodeId> allowed;
    BinInfo bin;
    std::vector<kv::NodeId> too_big;
    std::vector<std::string> rules;
  } cases[] = {
      {"a file inside a matched folder",
       {id("/p/proj/node_modules/lib/index.js")},
       {},
       {},
       {"node-modules"}},
      {"a project holding a match is no match", {id("/p/proj")}, {}, {}, {}},
      {"capacity: larger is listed, equal fits",
       {id("/p/big.iso"), id("/p/exact.bin")},
       {0, 0, 2048, false},
       {id("/p/big.iso")},
       {}},
      {"a disabled trash takes nothing",
       {id("/p/exact.bin"), id("/p/proj/src")},
       {0, 0, std::nullopt, true},
       {id("/p/exact.bin"), id("/p/proj/src")},
       {}},
  };
  for (const auto& c : cases) {
    DeletePlan plan;
    // The trash limits go in before the call, as plan_finish takes them from the plan. With a
    // limit of 2048, big.iso at 4096 is listed and exact.bin at 2048 is not; listed items still
    // stay in plan.ids.
    plan.bin = c.bin;
    std::vector<std::string> rules;
    plan_finish(t, c.allowed, hits, std::nullopt, plan, rules);
    EXPECT_EQ(plan.ids, c.allowed) << c.what;
    EXPECT_EQ(plan.too_big_for_bin, c.too_big) << c.what;
    EXPECT_EQ(rules, c.rules) << c.what;
    EXPECT_EQ(plan.rows.size(), c.allowed.size()) << c.what;
    // Without measured block figures both values stay unset rather than zero.
    EXPECT_FALSE(plan.freed || plan.shared) << c.what;
  }

  // A node removed since the first look leaves ids, rows and total; blocked rows sort hard
  // blocks first; freed never exceeds total.
  DeletePlan plan;
  // Put in with the warning first, so the expected order 6, 5 can only come from sorting.
  plan.blocked = {{5, "/w", "warn", true}, {6, "/b", "block", false}};
  kv::remove_subtree(t, id("/p/big.iso"));
  // The freed and shared bytes are the blocks' figures as they are: the total is the logical
  // size, whose difference to the blocks is no space that other names keep.
  HonestResult honest;
  honest.listed = 4096;
  honest.freed = 1024;
  honest.shared = 3072;
  std::vector<std::string> rules;
  plan_finish(t, {id("/p/big.iso"), id("/p/exact.bin")}, hits, honest, plan, rules);
  EXPECT_EQ(plan.ids, (std::vector<kv::NodeId>{id("/p/exact.bin")}));
  EXPECT_EQ(plan.total, 2048u);
  EXPECT_EQ(plan.blocked[0].id, 6u);
  EXPECT_EQ(plan.blocked[1].id, 5u);
  EXPECT_EQ(plan.freed, 1024u);
  // Shared stays at 3072 although the total is just 2048: it is not cut down to the total.
  EXPECT_EQ(plan.shared, 3072u);
}
