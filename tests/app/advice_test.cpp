/*
 * Drives the suggestions, suggestion_items and explain_item commands through an application state,
 * over real scans of a scratch folder or over trees built in memory. The groups and their totals
 * come with the answer, while a background job works out later what deleting them would really
 * free. Tests therefore poll with settled(), or hold that job back with a Gate to look at the time
 * in between. Tests that change a held tree directly do so under the index's mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <regex>
#include <thread>
#include <tuple>

#include "app/commands/advice.h"
#include "app/harness.h"
#include "app/state.h"
#include "core/advice/matcher.h"
#include "core/advice/suggestions.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/index/tags.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace {

using kvtest::call;
using kvtest::TreeBuilder;
using scantest::mkdirs;
using scantest::write_file;

// The pointer leads into the given answer, so the answer must stay alive and unchanged while it is
// used. Null means that the answer has no group of that id.
const kv::json* group(const kv::json& answer, const std::string& id) {
  for (const auto& g : answer["groups"])
    if (g["id"] == id) return &g;
  return nullptr;
}

// Polls `suggestions` until every group has its really-freed figure.
kv::json settled(kv::AppState& app) {
  kv::json last;
  // A thousand rounds of 10 ms give the job at least ten seconds. After that the test is marked as
  // failed, yet the last answer is returned so that the caller's own checks still show what was
  // there.
  for (int i = 0; i < 1000; ++i) {
    last = call(app, "suggestions").value;
    bool all = !last["honest"]["running"].get<bool>();
    // A null figure means not known yet. An idle job alone is not enough; each group must have its
    // number too.
    for (const auto& g : last["groups"]) all = all && !g["freed"].is_null();
    if (all) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the really-freed figures never came: " << last.dump();
  return last;
}

// A stat step that holds every job until released, so a test sees a job still running.
struct Gate {
  // Guards open. Waiters test the flag under this mutex, which is why release() sets it under the
  // same one: a waiter cannot miss the change between its test and its sleep.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lk(m);
      open = true;
    }
    // The flag stays set, so stat calls that come after the release pass straight through.
    cv.notify_all();
  }
};

// Runs a real scan with a real hard link, and reads the log on stderr to count how many jobs were
// started for it.
TEST(Suggestions, TheAfterScanStepAndTheCommandShareOneJobAndHardLinksAreNotFreed) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/web/node_modules");
  write_file(r + "/web/package.json", 10);
  write_file(r + "/web/package-lock.json", 10);
  // Whole blocks, so that the freed bytes (blocks on the disk) read as the sizes do.
  write_file(r + "/web/node_modules/a.js", 4096);
  write_file(r + "/web/node_modules/b.js", 8192);
  // A second name outside the group: deleting the group frees nothing of b.js. It sorts after
  // web/, so b.js is the name that carries the blocks the group lists.
  ASSERT_TRUE(scantest::run_ok({"ln", r + "/web/node_modules/b.js", r + "/z-link.js"}));
  kv::AppState app;
  // Begins before the scan, since the step after the scan logs on its own time and its line could
  // otherwise be lost.
  testing::internal::CaptureStderr();
  auto s = call(app, "start_scan", {{"path", r}});
  ASSERT_TRUE(s.ok) << s.error;
  const uint64_t id = s.value["scanId"].get<uint64_t>();
  // The scan command returns before the work is done. The saved header turning honest is the sign
  // that the step after the scan has finished.
  bool honest = false;
  for (int i = 0; i < 1000 && !honest; ++i) {
    for (const auto& h : call(app, "saved_indexes").value)
      if (h["root"] == r && h["honest"] == true) honest = true;
    if (!honest) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(honest) << "the after-scan step never rewrote the header";
  // The command is asked before the capture ends, so a second job started by it would show in the
  // log.
  kv::json answer = settled(app);
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(answer["ready"].get<bool>());
  const kv::json* nm = group(answer, "node-modules");
  ASSERT_TRUE(nm) << answer.dump();
  // 12288 is a.js with 4096 plus b.js with 8192. Only a.js is really freed, because b.js lives on
  // under its second name and is counted as shared.
  EXPECT_EQ((*nm)["total"], 12288);
  EXPECT_EQ((*nm)["freed"], 4096);
  EXPECT_EQ((*nm)["shared"], 8192);
  EXPECT_EQ((*nm)["count"], 1);
  EXPECT_EQ((*nm)["estimated"], false);
  EXPECT_EQ((*nm)["evidence"], kv::translate("rule.node-modules.evidence"));
  // The blank at the end keeps scan 1 from matching a line about scan 10.
  const std::regex start("start job for scan " + std::to_string(id) + " ");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), start), std::sregex_iterator()), 1)
      << log;
  // The saved header holds what deleting the suggestions really frees.
  for (const auto& h : call(app, "saved_indexes").value)
    if (h["root"] == r) {
      // The freed figure, not the group's total of 12288.
      EXPECT_EQ(h["reclaimable"], 4096);
    }
}

// The after-scan step's groups leave nothing out; with a folder marked Keep before the scan, the
// suggestions and the job must not take them over.
TEST(Suggestions, AKeepMarkMadeBeforeTheScanStillLeavesItsFolderOut) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/kept");
  write_file(r + "/kept/a.dmp", 8192);
  write_file(r + "/b.dmp", 4096);
  kv::AppState app;
  // Marked by path, as there is no tree yet whose node ids could be used. Kind 1 is the Keep mark.
  ASSERT_TRUE(call(app, "set_tag_path", {{"path", r + "/kept"}, {"kind", 1}}).ok);
  ASSERT_TRUE(call(app, "start_scan", {{"path", r}}).ok);
  // The same wait for the rewritten header as in the test above; before it, the figure checked at
  // the end need not be the job's.
  bool honest = false;
  for (int i = 0; i < 1000 && !honest; ++i) {
    for (const auto& h : call(app, "saved_indexes").value)
      if (h["root"] == r && h["honest"] == true) honest = true;
    if (!honest) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(honest);
  kv::json answer = settled(app);
  const kv::json* dumps = group(answer, "dumps");
  ASSERT_TRUE(dumps) << answer.dump();
  // Just b.dmp. Had the kept folder been taken over, the total would be 4096 + 8192 = 12288.
  EXPECT_EQ((*dumps)["total"], 4096);
  EXPECT_EQ((*dumps)["freed"], 4096);
  // The rewritten figure is the job's, which leaves kept folders out as well.
  for (const auto& h : call(app, "saved_indexes").value)
    if (h["root"] == r) {
      EXPECT_EQ(h["reclaimable"], 4096);
    }
}

TEST(Suggestions, ADeleteOrAKeepRecomputesAndFreedWaitsForTheNewJob) {
  kvtest::TempEnv env;
  kv::AppState app;
  auto st = kvtest::install_index(
      app,
      TreeBuilder("/d").file("a.dmp", 12288).file("b.dmp", 8192).file("x/c.tmp", 4096).build());
  // Lets the first job finish, so the null figures seen later can only come from the job that the
  // delete brings about.
  settled(app);

  // Shared with the stat step, which holds its own copy, so the gate lives as long as a job may
  // still wait on it.
  auto gate = std::make_shared<Gate>();
  // Blocks the job at its first stat call until the gate opens. From then on the step answers with
  // no link data.
  kv::set_honest_stat_step([gate](const std::string&) -> std::optional<kv::remove::FileLinks> {
    std::unique_lock lk(gate->m);
    gate->cv.wait(lk, [&] { return gate->open; });
    return std::nullopt;
  });
  {
    // Commands and the job use the same tree, so the direct change needs the lock. It ends with
    // this block, before the next command needs the tree.
    std::lock_guard lk(st->mutex);
    kv::remove_subtree(st->tree, *kv::find_by_path(st->tree, "/d/a.dmp"));
  }
  kv::json after = call(app, "suggestions").value;
  const kv::json* dumps = group(after, "dumps");
  ASSERT_TRUE(dumps);
  // b.dmp alone is left of the two dumps, and the total is right at once although the job is still
  // held.
  EXPECT_EQ((*dumps)["total"], 8192);
  EXPECT_EQ((*dumps)["count"], 1);
  // This includes the temp-files group, whose one file was not touched: old figures are not
  // carried over to the new groups.
  for (const auto& g : after["groups"]) EXPECT_TRUE(g["freed"].is_null()) << g.dump();
  EXPECT_TRUE(after["honest"]["running"].get<bool>());
  // Has to come before settled(), which would otherwise poll until its time is up.
  gate->release();
  kv::json done = settled(app);
  EXPECT_EQ((*group(done, "dumps"))["freed"], 8192);
  // Takes the stat step out again, as it is set for the whole process and not for this application
  // state.
  kv::set_honest_stat_step({});

  const kv::NodeId x = *kv::find_by_path(st->tree, "/d/x");
  // The mark goes on the folder, not on the file in it. c.tmp was the only match of temp-files, so
  // that group disappears, while dumps is untouched.
  ASSERT_TRUE(call(app, "set_tag", {{"ids", {x}}, {"kind", 1}}).ok);
  kv::json kept = call(app, "suggestions").value;
  EXPECT_FALSE(group(kept, "temp-files")) << kept.dump();
  EXPECT_TRUE(group(kept, "dumps"));
}

// The groups after a mark is set and taken off are those of a fresh run of the rules over the
// tree with its marks as they are then, item for item and in order.
TEST(Suggestions, AMarkSetAndTakenOffGivesTheGroupsOfAFreshRun) {
  kvtest::TempEnv env;
  kv::AppState app;
  auto st = kvtest::install_index(app, TreeBuilder("/d")
                                           .file("web/package.json", 1)
                                           .file("web/package-lock.json", 1)
                                           .file("web/node_modules/m.js", 300)
                                           .file("logs/a.dmp", 200)
                                           .file("logs/b.dmp", 200)
                                           .file(std::string("logs/\xff.dmp"), 200)
                                           .file("c.dmp", 100)
                                           .build());
  // The yardstick: runs the rules directly over the tree after refreshing its marks, without going
  // through the commands and what they keep between calls.
  auto fresh = [&] {
    std::lock_guard lk(st->mutex);
    kv::refresh_tag_map(st->tree);
    return *kv::match_rules(st->tree, 0, kv::cleanup_rules(), kv::unix_now(),
                            kv::skip_for_rules(st->tree, {}));
  };
  // Every group as the commands give it: rule, ids in order, total.
  auto answered = [&] {
    std::vector<std::tuple<std::string, std::vector<kv::NodeId>, uint64_t>> out;
    const kv::json answer = call(app, "suggestions").value;
    for (const auto& g : answer["groups"]) {
      // Limit 0 leaves out the rows but still gives the full list of ids.
      auto items = call(app, "suggestion_items", {{"id", g["id"]}, {"limit", 0}});
      out.emplace_back(g["id"], items.value["ids"].get<std::vector<kv::NodeId>>(),
                       g["total"].get<uint64_t>());
    }
    return out;
  };
  // Turns the fresh groups into the same tuples. A group refers to its rule by position in the
  // rule list, while the commands use the rule's id.
  auto expected = [&] {
    std::vector<std::tuple<std::string, std::vector<kv::NodeId>, uint64_t>> out;
    for (const auto& g : fresh())
      out.emplace_back(kv::cleanup_rules().rules[g.rule].id, g.ids, g.total);
    return out;
  };
  // Compares once with no marks set, so a difference found later comes from the marks.
  ASSERT_EQ(answered(), expected());
  auto id = [&](const char* path) { return *kv::find_by_path(st->tree, path); };
  struct Step {
    const char* what;
    const char* command;
    kv::json args;
  };
  // The steps build on each other: both keeps are in place when c.dmp gets its review mark, and
  // that mark stays to the end. The two removals go by path instead of by id.
  const std::vector<Step> steps = {
      {"keep on a folder above matches", "set_tag", {{"ids", {id("/d/logs")}}, {"kind", 1}}},
      {"keep on a match itself", "set_tag", {{"ids", {id("/d/web/node_modules")}}, {"kind", 1}}},
      {"review on a match", "set_tag", {{"ids", {id("/d/c.dmp")}}, {"kind", 2}}},
      {"the folder's keep taken off", "remove_tag", {{"path", "/d/logs"}}},
      {"the match's keep taken off", "remove_tag", {{"path", "/d/web/node_modules"}}},
  };
  for (const Step& s : steps) {
    // Names the step in a failure message, as the checks are the same lines for each.
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(call(app, s.command, s.args).ok);
    EXPECT_EQ(answered(), expected());
  }
  // The dumps lead the answer: a.dmp, b.dmp, the one whose name is not UTF-8, and c.dmp, which its
  // review mark does not leave out.
  EXPECT_EQ(std::get<1>(answered().front()).size(), 4u) << "every dump is back";
}

TEST(Suggestions, AnswersBeforeAnyScanAndWhileATreeIsBuilt) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "suggestions").error, kv::translate("err.notScanned"));
  auto st = kvtest::install_index(app, TreeBuilder("/d").file("a.dmp", 3).build());
  {
    std::lock_guard lk(st->mutex);
    // Puts the finished test tree into the state of one that is still being built.
    st->tree.finalized = false;
  }
  auto r = call(app, "suggestions");
  ASSERT_TRUE(r.ok);
  // Compares the whole text, so the key order is fixed too, and the zeros show that no job was
  // started for an unfinished tree.
  EXPECT_EQ(r.value.dump(),
            R"({"ready":false,"groups":[],"honest":{"running":false,"done":0,"total":0}})");
  // This command has no ready flag to answer with, so it reports the group as missing.
  EXPECT_EQ(call(app, "suggestion_items", {{"id", "dumps"}, {"limit", 5}}).error,
            kv::translate("err.noSuggestion"));
}

TEST(Suggestions, TextsFollowTheLanguageOfEachAnswer) {
  kvtest::TempEnv env;
  kv::AppState app;
  kvtest::install_index(app, TreeBuilder("/d").file("a.dmp", 3).build());
  // Both answers come from the same tree with only the language changed in between, so texts kept
  // with the groups from the first answer would show up in the second.
  ASSERT_TRUE(call(app, "set_lang", {{"lang", "ja"}}).ok);
  auto ja = call(app, "suggestions").value;
  ASSERT_TRUE(call(app, "set_lang", {{"lang", "en"}}).ok);
  auto en = call(app, "suggestions").value;
  // The expected text names its language outright and so does not depend on the one currently set.
  EXPECT_EQ(ja["groups"][0]["title"], kv::translate_in(kv::Language::Ja, "rule.dumps.title"));
  EXPECT_EQ(en["groups"][0]["title"], kv::translate_in(kv::Language::En, "rule.dumps.title"));
  EXPECT_NE(ja["groups"][0]["explain"], en["groups"][0]["explain"]);
}

TEST(SuggestionItems, LimitsRemovedItemsAndUnknownRules) {
  kvtest::TempEnv env;
  kv::AppState app;
  auto st = kvtest::install_index(
      app, TreeBuilder("/d").file("a.dmp", 3).file("b.dmp", 2).file("c.dmp", 1).build());
  auto all = call(app, "suggestion_items", {{"id", "dumps"}, {"limit", 10}});
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.value["total"], 3);
  ASSERT_EQ(all.value["rows"].size(), 3u);
  // Largest first: a.dmp has 3 bytes, the others 2 and 1.
  EXPECT_EQ(all.value["rows"][0]["name"], "a.dmp");
  EXPECT_EQ(all.value["rows"][0]["folder"], "/d");
  // The limit bounds the rows only; the ids stay complete.
  auto none = call(app, "suggestion_items", {{"id", "dumps"}, {"limit", 0}});
  EXPECT_EQ(none.value["ids"].size(), 3u);
  EXPECT_TRUE(none.value["rows"].empty());
  // A rule that matched nothing here gives the same error as an id that does not exist, and the
  // next check shows that ids are compared with their letter case.
  EXPECT_EQ(call(app, "suggestion_items", {{"id", "logs"}, {"limit", 1}}).error,
            kv::translate("err.noSuggestion"));
  EXPECT_EQ(call(app, "suggestion_items", {{"id", "Dumps"}, {"limit", 1}}).error,
            kv::translate("err.noSuggestion"));
  {
    std::lock_guard lk(st->mutex);
    kv::remove_subtree(st->tree, *kv::find_by_path(st->tree, "/d/b.dmp"));
  }
  // The deleted file is gone from the count on the next call, without a new scan.
  auto left = call(app, "suggestion_items", {{"id", "dumps"}, {"limit", 10}});
  EXPECT_EQ(left.value["total"], 2);
}

// Groups taken before the index was let go must not name nodes of the tree that replaced it.
TEST(SuggestionItems, GroupsOfAReplacedTreeAreMadeAnewForTheTreeNowHeld) {
  kvtest::TempEnv env;
  kv::AppState app;
  // The two trees add their folder and their dump in opposite order, so a node number taken from
  // the old tree would be likely to name something else in the new one.
  kvtest::install_index(app, TreeBuilder("/old").file("pad/x", 1).file("old.dmp", 9).build());
  auto stale = kv::suggestions_cached(app);
  ASSERT_TRUE(stale && stale->ready);
  kvtest::install_index(app, TreeBuilder("/new").file("n.dmp", 4).file("pad/y", 1).build());
  // The outdated groups are handed in on purpose; the answer must still come from the tree now
  // held.
  auto items = kv::suggestion_items_of(app, *stale, "dumps", 10);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->rows.size(), 1u);
  EXPECT_EQ(items->rows[0].row.name, "n.dmp");
}

TEST(ExplainItem, RuleCardInsideAPackageFolderAndNoAi) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "explain_item", {{"id", 0}}).error, kv::translate("err.notScanned"));
  auto st = kvtest::install_index(app, TreeBuilder("/home/ann/web")
                                           .file("package.json", 1)
                                           .file("yarn.lock", 1)
                                           .file("node_modules/left-pad/index.js", 42)
                                           .build());
  // A file deep inside the matched folder, not the match itself.
  const kv::NodeId file =
      *kv::find_by_path(st->tree, "/home/ann/web/node_modules/left-pad/index.js");
  auto r = call(app, "explain_item", {{"id", file}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["path"], "/home/ann/web/node_modules/left-pad/index.js");
  EXPECT_EQ(r.value["name"], "index.js");
  EXPECT_EQ(r.value["isDir"], false);
  EXPECT_EQ(r.value["size"], 42);
  EXPECT_EQ(r.value["rule"]["title"], kv::translate("rule.node-modules.title"));
  // The card names the folder that the rule matched, two levels above the file, and inside tells
  // the two cases apart.
  EXPECT_EQ(r.value["rule"]["matched"], "/home/ann/web/node_modules");
  EXPECT_EQ(r.value["rule"]["inside"], true);
  EXPECT_EQ(r.value["rule"]["risk"], "safe");
  EXPECT_TRUE(r.value["ai"].is_null());
  EXPECT_EQ(r.value["aiEnabled"], false);
  EXPECT_TRUE(r.value["aiProvider"].is_null());
  // Collects the keys in the order they are given, so a key that is added, lost or moved fails the
  // test.
  std::vector<std::string> keys;
  for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "isDir", "size", "files", "rule", "ai",
                                            "aiEnabled", "aiProvider"}));
  // The tree has only a handful of nodes, so 999 lies beyond them.
  EXPECT_EQ(call(app, "explain_item", {{"id", 999}}).error, kv::translate("err.noItem"));
  auto pad =
      call(app, "explain_item", {{"id", *kv::find_by_path(st->tree, "/home/ann/web/yarn.lock")}});
  // The lock file lies next to the matched folder, not in it, so it gets no card.
  EXPECT_TRUE(pad.value["rule"].is_null());
}

}  // namespace
