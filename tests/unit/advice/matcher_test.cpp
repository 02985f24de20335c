/*
 * Checks the rule matcher on trees built in memory: which paths the built-in rules pick, in what
 * order and with what totals. The hand-written trees go through rows(), which flattens the matched
 * groups into (rule id, path) pairs, so a test compares content and order with one literal list.
 * The random trees have no expected list; they are tested for properties, such as no node being
 * matched twice. The last tests take a finished run, remove what a skip predicate leaves out, and
 * require the same groups as a fresh run given that predicate from the start.
 */
#include "core/advice/matcher.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace {

using kvtest::TreeBuilder;

// A fixed clock, so file ages do not depend on the day the tests run. It is below 2^32, so the
// casts of kNow minus some days to a 32-bit mtime lose nothing.
constexpr uint64_t kNow = 2'000'000'000;
constexpr uint32_t kDay = 86'400;

// Both sets are asked for by name, not taken from the host. The path style comes with the set, as
// rules.style, and rows() prints paths with it.
const kv::RuleSet& win() { return kv::builtin_rules("windows"); }
const kv::RuleSet& lin() { return kv::builtin_rules("linux"); }

// Throws when the path is not in the tree, so a mistyped path fails the test instead of putting a
// mark on some other node.
kv::NodeId at(const kv::Tree& t, const std::string& path, const kv::PathStyle& st) {
  auto id = kv::find_by_path(t, path, st);
  if (!id) throw std::runtime_error("no node " + path);
  return *id;
}

// (rule id, path) of every matched item, in the matcher's order.
std::vector<std::pair<std::string, std::string>> rows(const kv::Tree& t, const kv::RuleSet& rules,
                                                      const kv::NodeSkip& skip = {},
                                                      kv::NodeId start = 0) {
  auto groups = kv::match_rules(t, start, rules, kNow, skip);
  EXPECT_TRUE(groups);
  std::vector<std::pair<std::string, std::string>> out;
  // g.rule is an index into rules.rules, not an id of its own, so a group can be read only
  // together with the set it was matched against.
  for (const auto& g : *groups)
    for (kv::NodeId id : g.ids)
      out.emplace_back(rules.rules[g.rule].id, kv::full_path(t, id, rules.style));
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(Matcher, ProjectFoldersWindowsStyle) {
  kv::Tree t = TreeBuilder("C:\\")
                   .file("Users/Demo/web/package.json", 1)
                   .file("Users/Demo/web/package-lock.json", 1)
                   .file("Users/Demo/web/node_modules/a/index.js", 500)
                   .file("Users/Demo/web/node_modules/a/node_modules/b/x.log", 5'000'000)
                   // An installed package: only package.json beside it, and nothing inside counts.
                   .file("Users/Demo/lib/package.json", 1)
                   .file("Users/Demo/lib/node_modules/p/package.json", 1)
                   .file("Users/Demo/lib/node_modules/p/package-lock.json", 1)
                   .file("Users/Demo/lib/node_modules/p/node_modules/q/q.js", 300)
                   .file("Users/Demo/rs/Cargo.toml", 1)
                   .file("Users/Demo/rs/target/debug/app.exe", 700)
                   .file("Users/Demo/py/Lib/site-packages/m/__pycache__/m.pyc", 40)
                   .file("Users/Demo/py/Lib/site-packages/m/package.json", 1)
                   .file("Users/Demo/py/Lib/site-packages/m/yarn.lock", 1)
                   .file("Users/Demo/py/Lib/site-packages/m/node_modules/z.js", 30)
                   .file("Program Files/App/__pycache__/a.pyc", 80)
                   .file("Program Files/App/big.log", 9'000'000)
                   .file("Users/Demo/g/.git/objects/ab", 60)
                   .file("Users/Demo/g/build.gradle", 1)
                   .file("Users/Demo/g/.gradle/cache.bin", 20)
                   .file("Users/Demo/.gradle/gradle.properties", 10)
                   .build();
  // Groups come largest total first: 5,000,500 for web, then 700, 60, 40 and 20. The
  // 5,000,000-byte x.log lies inside the matched node_modules and gives no logs row of its own.
  // Nothing under Program Files matches, and neither does Users\Demo\.gradle, which has no build
  // file beside it. In site-packages the __pycache__ counts, but the node_modules does not, even
  // with a lock file beside it.
  Rows want = {
      {"node-modules", "C:\\Users\\Demo\\web\\node_modules"},
      {"rust-target", "C:\\Users\\Demo\\rs\\target"},
      {"git-history", "C:\\Users\\Demo\\g\\.git"},
      {"pycache", "C:\\Users\\Demo\\py\\Lib\\site-packages\\m\\__pycache__"},
      {"dev-caches", "C:\\Users\\Demo\\g\\.gradle"},
  };
  EXPECT_EQ(rows(t, win()), want);
  auto groups = kv::match_rules(t, 0, win(), kNow, {});
  // The 60 bytes of .git are missing from this sum on purpose: git-history is listed as a match
  // but does not count as reclaimable.
  EXPECT_EQ(kv::reclaimable_bytes(*groups, win()), 5'000'500u + 700 + 40 + 20);
}

// The Gradle home keeps settings and credentials; only its caches folder is offered.
TEST(Matcher, GradleHomeCachesButNeverItsSettings) {
  // Two .gradle folders with different outcomes. The one in the home folder gives just its caches,
  // 5000 + 300 bytes, and leaves gradle.properties and init.d alone. The one beside
  // app/build.gradle is taken whole, for 20 bytes.
  kv::Tree t = TreeBuilder("/home/ann")
                   .file(".gradle/gradle.properties", 10)
                   .file(".gradle/init.d/repos.gradle", 10)
                   .file(".gradle/caches/modules-2/files-2.1/a.jar", 5000)
                   .file(".gradle/caches/8.5/kotlin-dsl/b.bin", 300)
                   .file("app/build.gradle", 1)
                   .file("app/.gradle/8.5/checksums.bin", 20)
                   .build();
  EXPECT_EQ(rows(t, lin()), (Rows{{"dev-global-caches", "/home/ann/.gradle/caches"},
                                  {"dev-caches", "/home/ann/app/.gradle"}}));
}

// The marker file is spelled with a capital C here, and the Linux rules must still recognise it,
// or target would not be matched.
TEST(Matcher, TargetBesideCapitalCargoTomlMatchesOnLinuxToo) {
  kv::Tree t = TreeBuilder("/home/ann").file("rs/Cargo.toml", 1).file("rs/target/x", 5).build();
  EXPECT_EQ(rows(t, lin()), (Rows{{"rust-target", "/home/ann/rs/target"}}));
}

TEST(Matcher, TemporaryFolderContentsByAge) {
  // The age limit is inclusive: old.bin is exactly 7 days old and matches, while new.bin, at 6
  // days, does not.
  const uint32_t week = static_cast<uint32_t>(kNow - 7 * kDay);
  kv::Tree t = TreeBuilder("C:\\")
                   .file("Users/Demo/AppData/Local/Temp/old.bin", 10, {.mtime = week})
                   .file("Users/Demo/AppData/Local/Temp/new.bin", 10, {.mtime = week + kDay})
                   .file("Users/Demo/AppData/Local/Temp/sub/a", 1,
                         {.mtime = static_cast<uint32_t>(kNow - 30 * kDay)})
                   .build();
  // The entries directly below Temp are the items, so sub is offered as one folder and its file a
  // is not listed. Within the group the larger item comes first, 10 bytes before 1.
  EXPECT_EQ(rows(t, win()),
            (Rows{{"windows-temp", "C:\\Users\\Demo\\AppData\\Local\\Temp\\old.bin"},
                  {"windows-temp", "C:\\Users\\Demo\\AppData\\Local\\Temp\\sub"}}));
}

TEST(Matcher, LinuxTemporaryFolderLeavesOutSocketsAndSessionFolders) {
  // All four entries are 30 days old, well past the limit, so age cannot be what keeps three of
  // them out. The socket is left out through its kFlagReparse flag or its kind, not through its
  // name alone being listed here.
  const uint32_t old = static_cast<uint32_t>(kNow - 30 * kDay);
  kv::Tree t = TreeBuilder("/")
                   .file("var/tmp/old.tar", 10, {.mtime = old})
                   .dir("var/tmp/.X11-unix", {.mtime = old})
                   .dir("var/tmp/systemd-private-abc", {.mtime = old})
                   .file("var/tmp/sock", 0, {.mtime = old, .flags = kv::kFlagReparse})
                   .build();
  EXPECT_EQ(rows(t, lin()), (Rows{{"windows-temp", "/var/tmp/old.tar"}}));
}

TEST(Matcher, SizeAgeAndPlaceConditionsOfFileRules) {
  // An installer of exactly 30 days matches; fresh.exe, one second younger, does not.
  const uint32_t month = static_cast<uint32_t>(kNow - 30 * kDay);
  kv::Tree t = TreeBuilder("C:\\Users\\Demo\\Downloads")
                   .file("a.log", 1048576)
                   .file("b.log", 1048575)
                   .file("setup.exe", 100, {.mtime = month})
                   .file("Downloads/setup2.exe", 100, {.mtime = month})
                   .file("Downloads/fresh.exe", 100, {.mtime = month + 1})
                   .file("AppData/Local/Microsoft/Windows/Explorer/thumbcache_256.db", 7)
                   .file("elsewhere/thumbcache_256.db", 7)
                   .build();
  // The log limit is 1 MiB inclusive: 1048576 bytes match and 1048575 do not. setup.exe is old
  // enough but lies directly in the scan root, and the root's own path ending in Downloads does
  // not satisfy the place condition; the Downloads folder below it does. The thumbnail database
  // likewise needs its Explorer folder, so the copy in elsewhere is ignored.
  EXPECT_EQ(rows(t, win()),
            (Rows{{"logs", "C:\\Users\\Demo\\Downloads\\a.log"},
                  {"old-installers", "C:\\Users\\Demo\\Downloads\\Downloads\\setup2.exe"},
                  {"thumbnail-cache",
                   "C:\\Users\\Demo\\Downloads\\AppData\\Local\\Microsoft\\Windows\\Explorer\\"
                   "thumbcache_256.db"}}));
}

TEST(Matcher, KeptAntivirusAndLinkedFolders) {
  kv::Tree t = TreeBuilder("C:\\")
                   .file("p/package.json", 1)
                   .file("p/bun.lock", 1)
                   .dir("p/node_modules", {.flags = kv::kFlagReparse})
                   .file("keep/a.dmp", 30)
                   .file("ProgramData/Kaspersky Lab/q.dmp", 20)
                   .file("free.dmp", 10)
                   .build();
  // A keep mark on a folder covers what lies below it: a.dmp would be the largest dump, at 30
  // bytes, yet it appears in neither list below.
  t.tag_map[at(t, "C:\\keep", kv::kWindowsStyle)] = kv::kTagKeep;
  auto av = kv::av_nodes_under_root(t, kv::av_folders_for("C:\\", "", kv::kWindowsStyle),
                                    kv::kWindowsStyle);
  ASSERT_FALSE(av.whole_root);
  ASSERT_EQ(av.ids.size(), 1u);
  // The linked node_modules still matches although it has the kFlagReparse flag, and comes last
  // because it holds no bytes.
  EXPECT_EQ(rows(t, win(), kv::skip_for_rules(t, av)),
            (Rows{{"dumps", "C:\\free.dmp"}, {"node-modules", "C:\\p\\node_modules"}}));
  // This predicate looks at keep marks alone, so the dump in the antivirus folder returns, ahead
  // of free.dmp because 20 is more than 10.
  EXPECT_EQ(rows(t, win(), kv::skip_kept_only(t)),
            (Rows{{"dumps", "C:\\ProgramData\\Kaspersky Lab\\q.dmp"},
                  {"dumps", "C:\\free.dmp"},
                  {"node-modules", "C:\\p\\node_modules"}}));

  // Here the scan starts inside an antivirus folder, so there is no node below the root to name.
  // whole_root says it instead, and the predicate then leaves out the whole tree.
  kv::Tree inside = TreeBuilder("C:\\ProgramData\\ESET\\x").file("a.dmp", 5).build();
  auto whole = kv::av_nodes_under_root(
      inside, kv::av_folders_for("C:\\ProgramData\\ESET\\x", "", kv::kWindowsStyle),
      kv::kWindowsStyle);
  EXPECT_TRUE(whole.whole_root);
  EXPECT_TRUE(rows(inside, win(), kv::skip_for_rules(inside, whole)).empty());
}

TEST(Matcher, EqualTotalsKeepFileOrderAndEmptyRulesGiveNoGroup) {
  // Both groups total 5 bytes, so the order of the rules decides: dumps comes first although a.tmp
  // was added to the tree first. The size of 2 also shows that rules without a match leave no
  // empty group behind.
  kv::Tree t = TreeBuilder("/d").file("a.tmp", 5).file("b.dmp", 5).build();
  auto g = kv::match_rules(t, 0, lin(), kNow, {});
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ(lin().rules[(*g)[0].rule].id, "dumps");
  EXPECT_EQ(lin().rules[(*g)[1].rule].id, "temp-files");
}

TEST(Matcher, RefusesMoreThan64RulesOfAKind) {
  // One rule over the limit. The 65 rules differ just in their id, so they are all of one kind,
  // and the call must return no result rather than drop the last one.
  kv::RuleSet many{{}, kv::kPosixStyle};
  for (int i = 0; i < 65; ++i) many.rules.push_back(kv::Rule{.id = std::to_string(i)});
  kv::Tree t = TreeBuilder("/d").file("a", 1).build();
  EXPECT_FALSE(kv::match_rules(t, 0, many, kNow, {}));
}

// A tree of 5 to 64 files, each 1 to 5 folders deep below folders named from `names`, its name
// ending in one of `exts`, its size from `size`.
template <size_t N, class Size>
kv::Tree random_tree(std::mt19937& rng, const char* const (&names)[N], const char* root,
                     std::array<const char*, 2> exts, Size size) {
  TreeBuilder b(root);
  const int n = 5 + static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) {
    std::string rel;
    const int depth = 1 + static_cast<int>(rng() % 5);
    for (int d = 0; d < depth; ++d) rel += std::string(d ? "/" : "") + names[rng() % N];
    rel += "/f" + std::to_string(i) + exts[rng() % 2];
    try {
      // A path the builder refuses is skipped, so a tree may hold fewer than n files. Its size has
      // already been drawn by then.
      b.file(rel, size());
    } catch (const std::logic_error&) {}
  }
  return b.build();
}

// Random trees built from the names the rules care about: whatever the shape, no item is in two
// groups, none lies below another matched item, and every total (size and space on disk) is the
// sum of its items.
TEST(Matcher, NoItemCountedTwiceOnRandomTrees) {
  // random_tree uses these as folder names, even x.log or package.json; the files are called
  // f0.log, f1.tmp and so on. Rules thus also meet folders that have the name of a marker file.
  const char* names[] = {"node_modules",  "package.json",    "package-lock.json",
                         ".git",          "objects",         "target",
                         "Cargo.toml",    "__pycache__",     "temp",
                         "assets",        "projectsettings", "library",
                         "x.log",         "a.tmp",           "b.dmp",
                         ".venv",         "pyvenv.cfg",      ".next",
                         "src",           "Downloads",       "s.exe",
                         "site-packages", "program files",   "cache"};
  // A fixed seed gives the same trees on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 1 to 3,000,000 bytes, on both sides of the 1 MiB limit for logs. Odd rounds
    // use Linux paths and rules, even rounds the Windows ones.
    kv::Tree t = random_tree(rng, names, round % 2 ? "/r" : "C:\\", {".log", ".tmp"},
                             [&] { return 1 + rng() % 3'000'000; });
    const kv::RuleSet& rules = round % 2 ? lin() : win();
    auto groups = kv::match_rules(t, 0, rules, kNow, {});
    ASSERT_TRUE(groups);
    // Shared by all groups of the round, so a repeated id is caught both within one group and
    // across two.
    std::set<kv::NodeId> taken;
    for (const auto& g : *groups) {
      uint64_t sum = 0, alloc = 0;
      for (size_t i = 0; i < g.ids.size(); ++i) {
        EXPECT_TRUE(taken.insert(g.ids[i]).second) << "id in two groups";
        sum += t.node(g.ids[i]).size;
        alloc += t.node(g.ids[i]).alloc;
        if (i) {
          EXPECT_GE(t.node(g.ids[i - 1]).size, t.node(g.ids[i]).size);
        }
      }
      EXPECT_EQ(sum, g.total);
      EXPECT_EQ(alloc, g.alloc);
    }
    // Climbs from each match to the root. A matched ancestor would mean the same bytes are counted
    // in two items.
    for (kv::NodeId id : taken)
      for (kv::NodeId p = t.node(id).parent; p != kv::kNoNode; p = t.node(p).parent)
        EXPECT_FALSE(taken.count(p)) << kv::full_path(t, id) << " lies below another match";
    // The walk split over threads finds the same groups.
    auto split = kv::match_rules(t, 0, rules, kNow, {}, kv::system_pattern_env(), 0);
    ASSERT_EQ(split->size(), groups->size());
    for (size_t i = 0; i < groups->size(); ++i) {
      EXPECT_EQ((*split)[i].rule, (*groups)[i].rule);
      EXPECT_EQ((*split)[i].total, (*groups)[i].total);
      EXPECT_EQ((*split)[i].alloc, (*groups)[i].alloc);
      EXPECT_EQ((*split)[i].ids, (*groups)[i].ids) << "ties in another order";
    }
  }
}

// Every field of every group, in order: what "the same result" means below.
std::vector<std::tuple<uint32_t, std::vector<kv::NodeId>, uint64_t, uint64_t>> fields(
    const std::vector<kv::RuleGroup>& groups) {
  // The ids are compared as a sequence, so two runs that order equal sizes differently count as
  // different.
  std::vector<std::tuple<uint32_t, std::vector<kv::NodeId>, uint64_t, uint64_t>> out;
  for (const auto& g : groups) out.emplace_back(g.rule, g.ids, g.total, g.alloc);
  return out;
}

// The groups of a run that left nothing out, narrowed by the skip predicate (all at once and one
// id per step, as the holds of a command take it), equal a fresh run with that predicate.
void expect_narrowed_equals_fresh(const kv::Tree& t, const kv::RuleSet& rules,
                                  const kv::NodeSkip& skip) {
  auto all = kv::match_rules(t, 0, rules, kNow, {});
  auto fresh = kv::match_rules(t, 0, rules, kNow, skip);
  ASSERT_TRUE(all && fresh);
  EXPECT_EQ(fields(kv::leave_out_skipped(t, *all, skip)), fields(*fresh));
  kv::SkippedLeftOut slices(*all, skip);
  // step returns true once the work is finished, and result is read only after that. A budget of 1
  // cuts the work into the smallest slices, so stopping between any two ids must not change the
  // outcome.
  while (!slices.step(t, 1)) {}
  EXPECT_EQ(fields(slices.result()), fields(*fresh));
}

TEST(Matcher, KeepMarksTakenOutOfARunEqualAFreshRun) {
  const uint32_t old = static_cast<uint32_t>(kNow - 30 * kDay);
  const kv::Tree base = TreeBuilder("/")
                            .file("p/package.json", 1)
                            .file("p/package-lock.json", 1)
                            .file("p/node_modules/a/x.js", 700)
                            .file("p/node_modules/b.js", 300)
                            .file("var/tmp/old.tar", 400, {.mtime = old})
                            .file("var/tmp/old2.tar", 400, {.mtime = old})
                            .file("var/tmp/sub/c", 5, {.mtime = old})
                            .file("deep/er/a.dmp", 400)
                            .file("deep/b.dmp", 400)
                            .file(std::string("deep/\xff\xfe.dmp"), 400)
                            .file("z.dmp", 90)
                            .build();
  // The name that is not UTF-8 as a path shows it; equal sizes go by id.
  const std::string dumps_bad = "/deep/\xEF\xBF\xBD\xEF\xBF\xBD.dmp";
  // Three dumps tie at 400 bytes, which makes the order of ties visible: er/a.dmp was added first
  // but comes last of the three. The group totals 1290 bytes.
  const Rows dumps = {{"dumps", "/deep/b.dmp"},
                      {"dumps", dumps_bad},
                      {"dumps", "/deep/er/a.dmp"},
                      {"dumps", "/z.dmp"}};
  const Rows temp = {{"windows-temp", "/var/tmp/old.tar"},
                     {"windows-temp", "/var/tmp/old2.tar"},
                     {"windows-temp", "/var/tmp/sub"}};
  const Rows modules = {{"node-modules", "/p/node_modules"}};
  auto join = [](std::initializer_list<Rows> parts) {
    Rows out;
    for (const Rows& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> keep;
    Rows expected;
  };
  // Groups must be sorted again after narrowing. With nothing kept the totals are 1290 for dumps,
  // 1000 for modules and 805 for temp. Keeping /deep leaves dumps with 90, so it moves from first
  // place to last.
  const std::vector<Case> cases = {
      {"nothing kept", {}, join({dumps, modules, temp})},
      {"a folder above matches", {"/deep"}, join({modules, temp, {{"dumps", "/z.dmp"}}})},
      {"a match itself and an entry of a folder's contents",
       {"/p/node_modules", "/var/tmp/old.tar"},
       join({dumps, {{"windows-temp", "/var/tmp/old2.tar"}, {"windows-temp", "/var/tmp/sub"}}})},
      // A folder taken whole stays: what is kept inside it does not change the folder's match.
      {"an item inside a folder taken whole, and the folder whose contents match",
       {"/p/node_modules/b.js", "/var/tmp"},
       join({dumps, modules})},
      {"the root", {"/"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case marks its own copy, so the marks of one case cannot reach the next.
    kv::Tree t = base;
    for (const auto& k : c.keep) t.tag_map[at(t, k, kv::kPosixStyle)] = kv::kTagKeep;
    // A review mark leaves nothing out.
    t.tag_map[at(t, "/z.dmp", kv::kPosixStyle)] = kv::kTagReview;
    // Empty antivirus nodes, so the marks alone decide here. In the root case z.dmp carries a
    // review mark of its own, and that does not win it back from the keep mark above it.
    const kv::NodeSkip skip = kv::skip_for_rules(t, {});
    auto all = kv::match_rules(t, 0, lin(), kNow, {});
    ASSERT_TRUE(all);
    Rows got;
    for (const auto& g : kv::leave_out_skipped(t, *all, skip))
      for (kv::NodeId id : g.ids) got.emplace_back(lin().rules[g.rule].id, kv::full_path(t, id));
    EXPECT_EQ(got, c.expected);
    expect_narrowed_equals_fresh(t, lin(), skip);
    expect_narrowed_equals_fresh(t, lin(), kv::skip_kept_only(t));
  }
}

// The same on random trees with random marks, many equal sizes and names that are not UTF-8,
// antivirus folders among what is left out.
TEST(Matcher, KeepMarksTakenOutOfARunEqualAFreshRunOnRandomTrees) {
  const char* names[] = {"node_modules", "package.json", "package-lock.json",
                         "__pycache__",  "temp",         "target",
                         "Cargo.toml",   "x.log",        "a.tmp",
                         "b.dmp",        "c\xff.dmp",    "src",
                         "Downloads",    "s.exe",        "cache",
                         "ProgramData",  "ESET"};
  std::mt19937 rng(11);
  for (int round = 0; round < 150; ++round) {
    // Just three sizes occur, 4096, 8192 and 12288, so ties are frequent and a narrowing that
    // disturbed their order would show.
    kv::Tree t = random_tree(rng, names, round % 2 ? "/r" : "C:\\", {".dmp", ".tmp"},
                             [&] { return (1 + rng() % 3) * 4096; });
    const kv::RuleSet& rules = round % 2 ? lin() : win();
    // About one node in twelve gets a mark, and two marks in three are keep marks. The root, id 0,
    // can be marked too, which covers runs where nothing is left.
    for (kv::NodeId id = 0; id < t.node_count(); ++id)
      if (rng() % 12 == 0) t.tag_map[id] = rng() % 3 ? kv::kTagKeep : kv::kTagReview;
    const kv::AvNodes av = kv::av_nodes_under_root(
        t, kv::av_folders_for(t.name_bytes(0), "", rules.style), rules.style);
    SCOPED_TRACE(round);
    expect_narrowed_equals_fresh(t, rules, kv::skip_for_rules(t, av));
    expect_narrowed_equals_fresh(t, rules, kv::skip_kept_only(t));
  }
}

}  // namespace
