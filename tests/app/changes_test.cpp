/*
 * Checks the commands that report what changed between scans, and the step after a scan that feeds
 * them. The first group fills an installed index, the comparison slot, the saved history or a
 * substitute journal reader by hand and compares the replies. The second scans temporary folders,
 * or calls the step directly, and then looks at the slot, the saved index and the history file.
 * The slot and the journal settings belong to the whole process, so tests clear the slot before
 * using it and take their journal substitutes out again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/after_scan.h"
#include "app/harness.h"
#include "app/state.h"
#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/os/volumes.h"
#include "core/scan/compare.h"
#include "core/scan/index_file.h"
#include "core/scan/publish.h"
#include "core/scan/usn.h"
#include "core/views/trend.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace {

using kvtest::call;

// Returns the keys in iteration order. The lists it is compared with are not alphabetical, so
// these checks also pin the order in which a reply was built.
std::vector<std::string> keys_of(const kv::json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// The slot holds one comparison tagged with a scan id, and the command passes it on while that id
// is the installed index's. The same slot content therefore answers for id 1 and turns into "none"
// once id 2 is installed.
TEST(ChangesCommands, ScanChangesAnswersOnlyForTheCurrentScan) {
  kvtest::TempEnv env;
  // The slot outlives each AppState, and a leftover entry with a matching id would be reported as
  // this app's comparison.
  kv::changes_slot().reset();
  kv::AppState app;
  EXPECT_EQ(call(app, "scan_changes").error, kv::translate("err.notScanned"));
  kvtest::install_index(app, kvtest::TreeBuilder("/data").file("a", 1).build());  // id 1
  const kv::json none = {{"state", "none"}, {"prevAt", nullptr}, {"prevBytes", nullptr}};
  EXPECT_EQ(call(app, "scan_changes").value, none);

  kv::changes_slot().set_computing(1);
  EXPECT_EQ(call(app, "scan_changes").value["state"], "computing");

  // The diff is made up: removed_files is 3 although one removed row is listed, so the reply must
  // take the counters from their own fields and not count rows.
  kv::ScanDiff d;
  d.old_total = 10;
  d.new_total = 4;
  d.delta = -6;
  // A removed item has no node in the current tree, hence the empty id, which must come out as
  // null. The added row carries id 1 and keeps it.
  d.removed.push_back({"/data/x", std::nullopt, 6, 0, -6, false, kv::kDiffRemoved});
  d.added.push_back({"/data/a", 1, 0, 1, 1, false, kv::kDiffAdded});
  d.removed_files = 3;
  kv::changes_slot().set_ready(1, 1700000000, 10, d);
  auto r = call(app, "scan_changes");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(keys_of(r.value),
            (std::vector<std::string>{"state", "prevAt", "prevBytes", "oldTotal", "newTotal",
                                      "delta", "folders", "added", "removed", "resized",
                                      "addedFiles", "removedFiles", "resizedFiles"}));
  EXPECT_EQ(r.value["prevAt"], 1700000000);
  EXPECT_EQ(r.value["delta"], -6);
  // Comparing the whole dumped row fixes the key names, their order and the numeric kind, which
  // here is 2 for a removed item.
  EXPECT_EQ(r.value["removed"][0].dump(),
            R"({"path":"/data/x","id":null,"old":6,"new":0,"delta":-6,"isDir":false,"kind":2})");
  EXPECT_EQ(r.value["added"][0]["id"], 1);
  EXPECT_EQ(r.value["removedFiles"], 3);

  // An opened index or a scan that has not reached its comparison gets "none".
  kvtest::install_index(app, kvtest::TreeBuilder("/data").build());  // id 2
  EXPECT_EQ(call(app, "scan_changes").value, none);
  kv::changes_slot().reset();
}

TEST(ChangesCommands, TrendOfTheCurrentRoot) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "trend").error, kv::translate("err.notScanned"));
  kvtest::install_index(app, kvtest::TreeBuilder("/data").file("a", 1).build());
  // With no saved history the total series is still present, with an empty list of values, so a
  // reader of the reply finds at least one series.
  EXPECT_EQ(call(app, "trend").value.dump(),
            R"({"snaps":[],"series":[[")" + kv::translate("trend.all") + R"(",[]]]})");

  // The snapshots are stored newest first and mix three roots as spelled. "/data/" counts as
  // "/data" despite the slash, while "/elsewhere" must be left out.
  kv::ScanHistory h;
  h.snaps.push_back({"/data/", 20, 300, 3, {{"docs", 200}, {"Pics", 100}}});
  h.snaps.push_back({"/elsewhere", 15, 1, 1, {}});
  h.snaps.push_back({"/data", 10, 100, 1, {{"pics", 60}}});
  // The call above already answered with an empty trend, so seeing these snapshots next shows that
  // the history file is read at call time.
  ASSERT_TRUE(kv::save_scan_history(h, kv::scan_history_path(env.path("kvdata"))));
  auto r = call(app, "trend");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["snaps"].dump(),
            R"([{"root":"/data","at":10,"size":100,"files":1,"top":[["pics",60]]},)"
            R"({"root":"/data/","at":20,"size":300,"files":3,"top":[["docs",200],["Pics",100]]}])");
  // Values run from the oldest snapshot to the newest. "docs" is absent at 10 and gets 0 there,
  // giving [0,200]; "pics" and "Pics" fall into one series, [60,100], shown in the newer spelling.
  EXPECT_EQ(r.value["series"].dump(), R"([[")" + kv::translate("trend.all") +
                                          R"(",[100,300]],["docs",[0,200]],["Pics",[60,100]]])");
}

// Goes through the answers in the order the command reaches them: rights, a scanned index, a
// journal on the volume, a tree with file references, and finally the read itself.
TEST(ChangesCommands, RecentChangesAnswersEveryCaseButAJournalRead) {
  kvtest::TempEnv env;
  kv::AppState app;
  kv::set_journal_rights(false);
  // Without the rights nothing else is looked at, not even whether anything was scanned.
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("usn.needAdmin"));
  kv::set_journal_rights(true);
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("err.notScanned"));

  auto st = kvtest::install_index(app, kvtest::TreeBuilder(env.root()).file("f", 10).build());
  // The substitute reader further down expects to be handed exactly this root.
  st->root = env.root();
  // A file system without a change journal (every one but NTFS) is a plain answer, no failure.
  auto plain = call(app, "recent_changes");
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.value["journal"], false);
  EXPECT_EQ(plain.value["drive"], kv::os::drive_root_of(env.root()));
  EXPECT_EQ(keys_of(plain.value), (std::vector<std::string>{"journal", "drive"}));

  // A volume with a journal: a folder walk's tree is refused only after the journal was read.
  std::atomic<int> reads{0};
  // Record 7 will match a node of the tree and record 8 will not. Together they separate what is
  // listed as a row from what is merely counted.
  std::vector<kv::UsnRecord> recs(2);
  recs[0].file_ref = 7;
  recs[0].timestamp = kv::filetime_now();
  recs[0].reason = kv::kUsnFileCreate | kv::kUsnDataExtend;
  recs[1].file_ref = 8;
  recs[1].timestamp = kv::filetime_now();
  recs[1].reason = kv::kUsnFileDelete;
  // Replaces the real volume read, so the journal branch can run on a file system that has none.
  kv::set_journal_reader([&](const std::string& root) -> kv::JournalRead {
    ++reads;
    EXPECT_EQ(root, env.root());
    return std::optional<std::vector<kv::UsnRecord>>(recs);
  });
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("usn.needMft"));
  EXPECT_EQ(reads.load(), 1);

  // A tree from the file table matches the records.
  {
    std::lock_guard g(st->mutex);
    // file_refs is indexed by node id: the root, node 0, gets 5 and the file "f", node 1, gets 7.
    // Record 7 therefore resolves to id 1. The tree is shared state, so it is changed under its
    // mutex.
    st->tree.file_refs = {5, 7};
  }
  auto r = call(app, "recent_changes");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(keys_of(r.value), (std::vector<std::string>{"rows", "created", "deleted", "records"}));
  // The deleted record 8 has no node, so it gives no row, yet it still counts in "deleted" and in
  // "records".
  ASSERT_EQ(r.value["rows"].size(), 1u);
  EXPECT_EQ(r.value["rows"][0]["id"], 1);
  EXPECT_EQ(r.value["rows"][0]["what"], kv::usn_reason_label(recs[0].reason));
  EXPECT_EQ(r.value["created"], 1);
  EXPECT_EQ(r.value["deleted"], 1);
  EXPECT_EQ(r.value["records"], 2);

  // A failed read is the command's failure.
  kv::set_journal_reader([](const std::string&) -> kv::JournalRead {
    return std::unexpected(kv::translate("usn.readFailed", {{"e", "boom"}}));
  });
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("usn.readFailed", {{"e", "boom"}}));
  // Both overrides are global. Left in place, the failing reader and the forced rights would leak
  // into later tests.
  kv::set_journal_reader(nullptr);
  kv::set_journal_rights(std::nullopt);
}

}  // namespace

// The after-scan step on real walks: a temporary tree scanned through the commands, changed from
// the test, scanned again.
namespace {

using kvtest::call;
using scantest::mkdirs;
using scantest::write_file;

// Waits until the after-scan step of the scan has written the comparison slot.
bool wait_for_slot(uint64_t id) {
  // Polls 500 times at 10 ms, about 5 seconds. A slot that already belongs to a later scan also
  // ends the wait, but one still computing does not.
  for (int i = 0; i < 500; ++i) {
    auto s = kv::changes_slot().read();
    if (s.scan_id && *s.scan_id >= id && s.state != kv::ChangesState::Computing) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs one scan through the command and returns its id after two waits: first for the comparison
// slot, then for the saved index to be marked honest.
uint64_t scan(kv::AppState& app, const std::string& root) {
  auto r = call(app, "start_scan", {{"path", root}});
  EXPECT_TRUE(r.ok) << r.error;
  const uint64_t id = r.value["scanId"].get<uint64_t>();
  // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(wait_for_slot(id));
  // The step ends with the really-freed job and a rewrite of the saved file; a test that
  // changes the file next must not race that rewrite.
  for (int i = 0; i < 500; ++i) {
    bool honest = false;
    for (const auto& h : call(app, "saved_indexes").value)
      if (h["root"] == root && h["honest"] == true) honest = true;
    if (honest) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return id;
}

// Flattens rows to "path kind", for example "/x/old 2". In the expected lists 1 is added, 2
// removed and 3 resized.
std::vector<std::string> paths(const kv::json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r["path"].get<std::string>() + " " + std::to_string(r["kind"].get<int>()));
  return out;
}

// The sizes add up by hand: 1000 + 10 + 7 + 3 = 1020 before, 1000 + 4000 + 500 + 3 = 5503 after,
// so the delta is 4483.
TEST(AfterScan, FirstScanThenARescanOfChangedFiles) {
  scantest::ScratchEnv env;
  kv::changes_slot().reset();
  const std::string r = env.tree();
  mkdirs(r + "/docs");
  mkdirs(r + "/old");
  write_file(r + "/docs/a.txt", 1000);
  write_file(r + "/docs/grow.bin", 10);
  write_file(r + "/old/gone.txt", 7);
  write_file(r + "/Name.txt", 3);
  kv::AppState app;

  // GoogleTest allows one stderr capture at a time, so each capture is collected before the next
  // begins. The scan helper waits for the step, so its log lines are inside.
  testing::internal::CaptureStderr();
  const uint64_t first = scan(app, r);
  const std::string log1 = testing::internal::GetCapturedStderr();
  EXPECT_EQ(call(app, "scan_changes").value["state"], "none");
  EXPECT_EQ(log1.find("[changes]"), std::string::npos) << log1;
  // Loaded before the second scan replaces the file, because its time and size are what that scan
  // must report as the previous ones.
  auto header1 = kv::load_saved_index(kv::index_dir(env.data()), r);
  ASSERT_TRUE(header1);
  EXPECT_FALSE(header1->first.prev.has_value());
  auto trend1 = call(app, "trend");
  ASSERT_EQ(trend1.value["snaps"].size(), 1u);
  EXPECT_EQ(trend1.value["series"].size(), 4u);  // the total and the three children

  write_file(r + "/docs/new.bin", 500);
  write_file(r + "/docs/grow.bin", 4000);
  std::filesystem::remove_all(r + "/old");
  // A rename that changes nothing but letter case must show up as one removed and one added file,
  // so paths are compared with case.
  std::filesystem::rename(r + "/Name.txt", r + "/name.txt");
  testing::internal::CaptureStderr();
  const uint64_t second = scan(app, r);
  const std::string log2 = testing::internal::GetCapturedStderr();
  EXPECT_GT(second, first);
  auto ch = call(app, "scan_changes");
  ASSERT_EQ(ch.value["state"], "ready") << ch.value.dump();
  EXPECT_EQ(ch.value["prevAt"], header1->first.scanned_at);
  EXPECT_EQ(ch.value["prevBytes"], header1->first.bytes);
  EXPECT_EQ(ch.value["oldTotal"], 1020);
  EXPECT_EQ(ch.value["newTotal"], 5503);
  EXPECT_EQ(ch.value["delta"], 4483);
  EXPECT_EQ(paths(ch.value["added"]),
            (std::vector<std::string>{r + "/docs/new.bin 1", r + "/name.txt 1"}));
  // The vanished folder is one row that stands for its contents; gone.txt gets no row of its own.
  // It is still counted, which makes removedFiles 2 together with Name.txt.
  EXPECT_EQ(paths(ch.value["removed"]),
            (std::vector<std::string>{r + "/old 2", r + "/Name.txt 2"}));
  EXPECT_EQ(paths(ch.value["resized"]), (std::vector<std::string>{r + "/docs/grow.bin 3"}));
  EXPECT_EQ(paths(ch.value["folders"]), (std::vector<std::string>{r + "/docs 3"}));
  EXPECT_EQ(ch.value["addedFiles"], 2);
  EXPECT_EQ(ch.value["removedFiles"], 2);
  EXPECT_EQ(ch.value["resizedFiles"], 1);
  // Ids name the items of the current tree.
  auto info = call(app, "node_info", {{"id", ch.value["added"][0]["id"]}});
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.value["path"], r + "/docs/new.bin");
  EXPECT_NE(log2.find("[changes] vs " + std::to_string(header1->first.scanned_at) +
                      ": +0.00 GB, 1 folders, 2 new, 2 removed, 1 resized in "),
            std::string::npos)
      << log2;
  auto header2 = kv::load_saved_index(kv::index_dir(env.data()), r);
  ASSERT_TRUE(header2);
  // The new header carries the time and size of the scan it replaced.
  EXPECT_EQ(header2->first.prev, (std::pair{header1->first.scanned_at, header1->first.bytes}));
  EXPECT_EQ(call(app, "trend").value["snaps"].size(), 2u);

  // An opened index has no comparison of its own.
  ASSERT_TRUE(call(app, "open_index", {{"root", r}}).ok);
  EXPECT_EQ(call(app, "scan_changes").value["state"], "none");
}

TEST(AfterScan, ADamagedPreviousFileIsAFirstScanAndACancelledWalkLeavesNoTrace) {
  scantest::ScratchEnv env;
  kv::changes_slot().reset();
  const std::string r = env.tree();
  write_file(r + "/a", 10);
  kv::AppState app;
  scan(app, r);
  // Overwrites the saved index with bytes that cannot be loaded, so the next scan has nothing to
  // compare with.
  const std::string file = kv::index_file_path(kv::index_dir(env.data()), r);
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "KVQI broken"; }
  testing::internal::CaptureStderr();
  const uint64_t id = scan(app, r);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(call(app, "scan_changes").value["state"], "none");
  // The slot is tagged with the scan id even when there is no comparison. wait_for_slot depends on
  // this to finish after a first scan.
  EXPECT_EQ(*kv::changes_slot().read().scan_id, id);
  EXPECT_EQ(log.find("[changes]"), std::string::npos) << log;
  EXPECT_EQ(log.find("previous index"), std::string::npos) << log;
  // The history lives in a file of its own, so losing the index does not lose the first snapshot.
  EXPECT_EQ(kv::load_scan_history(kv::scan_history_path(env.data())).snaps.size(), 2u);

  // A walk cancelled before it ends reaches none of the steps.
  auto cancelled = std::make_shared<kv::ScanState>();
  cancelled->root = r;
  kv::publish_tree(*cancelled, kvtest::TreeBuilder(r).file("b", 1).build(), 0.0);
  cancelled->cancel.store(true);
  // The id is newer than the slot's, so the age rule would not keep this step out. An unchanged
  // slot and history therefore show that the cancel flag stopped it.
  kv::after_scan(cancelled, id + 1, kv::index_dir(env.data()));
  EXPECT_EQ(*kv::changes_slot().read().scan_id, id);
  EXPECT_EQ(kv::load_scan_history(kv::scan_history_path(env.data())).snaps.size(), 2u);
}

// Two steps are run in reverse order, id 8 before id 7, as when a slow older scan finishes last.
// The slot must keep the higher id, whatever the order of arrival.
TEST(AfterScan, AnOlderStepThatEndsLateKeepsTheNewerComparison) {
  scantest::ScratchEnv env;
  kv::changes_slot().reset();
  const std::string index = kv::index_dir(env.data());
  auto state_of = [](const std::string& root, kv::Tree t) {
    auto st = std::make_shared<kv::ScanState>();
    st->root = root;
    kv::publish_tree(*st, std::move(t), 0.0);
    return st;
  };
  // Both roots have a previous index, so both steps compare.
  for (const char* root : {"/r/a", "/r/b"}) {
    kv::IndexHeader h;
    h.root = root;
    h.scanned_at = 5;
    kv::Tree t = kvtest::TreeBuilder(root).file("x", 1).build();
    h.bytes = 1;
    h.files = 1;
    h.nodes = t.nodes.size();
    ASSERT_TRUE(kv::save_index(index, t, h));
  }
  kv::after_scan(state_of("/r/b", kvtest::TreeBuilder("/r/b").file("x", 9).build()), 8, index);
  kv::after_scan(state_of("/r/a", kvtest::TreeBuilder("/r/a").file("x", 2).build()), 7, index);
  auto s = kv::changes_slot().read();
  EXPECT_EQ(*s.scan_id, 8u);
  ASSERT_TRUE(s.diff);
  // 9 is the size under /r/b. Had step 7 overwritten the slot, this would be 2.
  EXPECT_EQ(s.diff->new_total, 9u);
  // Both snapshots are kept all the same.
  EXPECT_EQ(kv::load_scan_history(kv::scan_history_path(env.data())).snaps.size(), 2u);
}

TEST(AfterScan, AFailedSaveStillRecordsTheHistoryAndTheComparison) {
  scantest::ScratchEnv env;
  kv::changes_slot().reset();
  const std::string r = env.tree();
  write_file(r + "/a", 10);
  kv::AppState app;
  scan(app, r);
  const std::string index = kv::index_dir(env.data());
  // The immutable flag stops new entries in the index folder, even for root, while the old file
  // stays readable. Setting it needs privileges and a file system that supports it, otherwise the
  // test is skipped.
  if (!scantest::run_ok({"chattr", "+i", index}))
    GTEST_SKIP() << "this file system refuses chattr +i";
  write_file(r + "/b", 20);
  testing::internal::CaptureStderr();
  scan(app, r);
  const std::string log = testing::internal::GetCapturedStderr();
  // The flag has to come off before the scratch folder is cleaned up, since an immutable folder's
  // entries cannot be deleted.
  scantest::run_ok({"chattr", "-i", index});
  EXPECT_NE(log.find("[index] save failed: "), std::string::npos) << log;
  // The comparison still works because the first scan's index is intact: "b" is the one file it
  // lacks.
  EXPECT_EQ(call(app, "scan_changes").value["addedFiles"], 1);
  EXPECT_EQ(kv::load_scan_history(kv::scan_history_path(env.data())).snaps.size(), 2u);
}

}  // namespace
