/*
 * Runs whole deletions on real files: a test writes a small tree, scans it into an index, deletes
 * nodes by id and compares the results. run() follows the order select, refuse protected items,
 * delete, and hands the refused rows on so that they end up in the result. After the table rows
 * and the partial deletion the index is compared with a new scan of the same folder. The rows of
 * the large table share one tree and depend on their order, as each starts from what the earlier
 * ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/remove/delete.h"
#include "core/remove/reasons.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"

using namespace kv::remove;
namespace history = kv::history;
namespace fs = std::filesystem;

namespace {

// An output stream does not create folders, so the parents are made first. The temporary stream
// closes at the end of its statement, so the full size is on disk before a scan reads it.
void write_file(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Returns null when no scan state can be made, which callers have to check before use.
std::shared_ptr<kv::ScanState> scan(const std::string& root) {
  auto st = kv::new_scan_state(root);
  if (!st) return nullptr;
  kv::walk_tree(*st, {});
  return *st;
}

// Every live node of the index is on disk and every folder holds what a fresh scan finds.
void expect_like_fresh_scan(kv::ScanState& st, const std::string& root, const char* what) {
  // The new scan runs before the index is locked. A failed ASSERT below leaves only this helper,
  // and the calling test goes on.
  auto fresh = scan(root);
  ASSERT_TRUE(fresh) << what;
  std::lock_guard a(st.mutex), b(fresh->mutex);
  const kv::Tree& t = st.tree;
  // Exact matching keeps names that differ only in case apart.
  kv::PathLookup in_fresh(fresh->tree, kv::NameMatch::Exact);
  size_t live = 0;
  for (kv::NodeId id = 0; id < t.node_count(); ++id) {
    // Removed nodes keep their slot and id in the tree, so they have to be skipped here.
    if (!t.node(id).is_live()) continue;
    ++live;
    auto f = in_fresh.find(kv::node_path_bytes(t, id));
    ASSERT_TRUE(f) << what << ": " << kv::full_path(t, id) << " is gone";
    EXPECT_EQ(t.node(id).size, fresh->tree.node(*f).size) << what << ": " << kv::full_path(t, id);
    EXPECT_EQ(t.node(id).files, fresh->tree.node(*f).files) << what << ": " << kv::full_path(t, id);
  }
  size_t fresh_live = 0;
  for (kv::NodeId id = 0; id < fresh->tree.node_count(); ++id)
    fresh_live += fresh->tree.node(id).is_live();
  // The loop above found each live node on disk; equal counts add the other direction, that
  // nothing on disk is missing from the index.
  EXPECT_EQ(live, fresh_live) << what;
}

// Takes the state's mutex, so the caller must not hold it. An unknown path gives an id far beyond
// the tree, which a run then drops like any invalid id.
kv::NodeId id_of(kv::ScanState& st, const std::string& path) {
  std::lock_guard g(st.mutex);
  return kv::find_by_path(st.tree, path).value_or(0xFFFFFFF0u);
}

struct RunResult {
  DeleteResult result;
  size_t events = 0;
  DeleteProgress last;
};

// The inner block releases the lock before run_delete receives the state. With stop_first the hook
// raises the global stop flag before the job begins, and it stays raised: the caller has to clear
// it.
RunResult run(kv::ScanState& st, const std::vector<kv::NodeId>& ids, bool permanent,
              const std::string& history, bool stop_first = false) {
  std::vector<SelectedItem> items;
  {
    std::lock_guard g(st.mutex);
    items = selected_items(st.tree, ids);
  }
  std::vector<FailedRow> refused;
  // Protected items leave the list and become rows in refused, which later count as failed in the
  // result.
  items = refuse_protected(std::move(items), system_protect_env(), refused);
  RunResult r;
  DeleteRunSeams seams;
  seams.history_path = history;
  if (stop_first) seams.before_job = [] { delete_stop_flag.store(true); };
  r.result = run_delete(
      st, std::move(items), std::move(refused), permanent,
      [&](const DeleteProgress& p) {
        ++r.events;
        r.last = p;
      },
      seams);
  return r;
}

}  // namespace

TEST(DeleteRun, CasesOnAScannedTree) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  // The history lies outside the scanned folder, so writing it does not disturb the comparison
  // with a new scan.
  const std::string hist = env.path("kvdata/history.json");
  write_file(root + "/docs/a.txt", 100);
  write_file(root + "/docs/b.txt", 200);
  write_file(root + "/docs/sub/c.txt", 300);
  write_file(root + "/keep.txt", 50);
  write_file(root + "/.Trash-0/files/x", 3);
  write_file(root + "/locked/f1", 10);
  write_file(root + "/locked/f2", 20);
  write_file(root + "/locked/imm", 30);
  write_file(root + "/one.bin", 7);
  write_file(root + "/two.bin", 9);
  write_file(root + "/bin/r1", 11);
  // Setting the immutable flag needs privileges and a file system that supports it; where it
  // fails, the partial deletion at the end is skipped.
  const bool immutable =
      std::system(("chattr +i '" + root + "/locked/imm' 2>/dev/null").c_str()) == 0;
  auto st = scan(root);
  ASSERT_TRUE(st);
  auto id = [&](const std::string& rel) { return id_of(*st, root + "/" + rel); };
  const std::string bin_reason = kv::translate("block.bin");

  // docs/sub/c.txt lies inside docs/sub, so that row has 2 items, not 3, and 100 + 300 = 400
  // bytes. The later stop row then finds 200 bytes left in docs and 50 in keep.txt, hence 250
  // stopped.
  struct Case {
    const char* what;
    std::vector<std::string> rels;  // "#bad" is an id beyond the tree
    bool permanent, stop_first;
    uint64_t done, bytes, failed, stopped, stopped_bytes, partial;
    // A record is appended only by rows that delete something. The refused item of a mixed row
    // counts as failed in its note, but a row of refusals alone leaves no record.
    size_t history;  // records appended
    const char* note;
  } cases[] = {
      {"empty", {}, true, false, 0, 0, 0, 0, 0, 0, 0, ""},
      {"invalid ids only", {"#bad"}, true, false, 0, 0, 0, 0, 0, 0, 0, ""},
      {"a folder and a file in it",
       {"docs/a.txt", "docs/sub", "docs/sub/c.txt"},
       true,
       false,
       2,
       400,
       0,
       0,
       0,
       0,
       1,
       "2 done"},
      {"all protected", {".Trash-0"}, true, false, 0, 0, 1, 0, 0, 0, 0, ""},
      {"a stop before the first item", {"docs", "keep.txt"}, true, true, 0, 0, 0, 2, 250, 0, 0, ""},
      {"one refused and two deleted",
       {".Trash-0", "one.bin", "two.bin"},
       true,
       false,
       2,
       16,
       1,
       0,
       0,
       0,
       1,
       "2 done, 1 failed"},
      {"a folder to the trash", {"bin"}, false, false, 1, 11, 0, 0, 0, 0, 1, "1 done"},
  };
  for (const auto& c : cases) {
    std::vector<kv::NodeId> ids;
    for (const auto& r : c.rels) ids.push_back(r == "#bad" ? 999999u : id(r));
    uint64_t gen;
    {
      std::lock_guard g(st->mutex);
      gen = st->tree.generation;
    }
    const size_t before = history::load_history(hist).size();
    RunResult r = run(*st, ids, c.permanent, hist, c.stop_first);
    // Without this the stop of one row would carry over into the next.
    delete_stop_flag.store(false);
    const DeleteResult& d = r.result;
    EXPECT_EQ(d.done, c.done) << c.what;
    EXPECT_EQ(d.bytes, c.bytes) << c.what;
    EXPECT_EQ(d.failed.size(), c.failed) << c.what;
    EXPECT_EQ(d.stopped.size(), c.stopped) << c.what;
    EXPECT_EQ(d.stopped_bytes, c.stopped_bytes) << c.what;
    EXPECT_EQ(d.partial.size(), c.partial) << c.what;
    const auto hist_now = history::load_history(hist);
    ASSERT_EQ(hist_now.size() - before, c.history) << c.what;
    if (c.history) {
      // The newest record comes first, so index 0 is the one this row added.
      EXPECT_EQ(hist_now[0].note, c.note) << c.what;
    }
    if (!d.failed.empty()) {
      EXPECT_EQ(d.failed[0].reason, bin_reason) << c.what;
    }
    // A run with nothing to delete still sends one event, with a total of 0, and measures no free
    // space. The empty test must come first, since rels[0] needs an element.
    if (c.rels.empty() || c.rels[0] == "#bad") {
      EXPECT_EQ(r.events, 1u) << c.what;
      EXPECT_EQ(r.last.total, 0u) << c.what;
      EXPECT_FALSE(d.free_before || d.free_after) << c.what;
      EXPECT_EQ(d.drive, "") << c.what;
      EXPECT_EQ(d.bin.items, 0u) << c.what;
    }
    if (c.permanent && c.done) {
      EXPECT_TRUE(d.free_before && d.free_after) << c.what;
    }
    // Files in the trash still take up their space, so no free space is measured and no gain is
    // estimated.
    if (!c.permanent) {
      EXPECT_FALSE(d.free_before || d.free_after) << c.what;
      EXPECT_EQ(d.freed_estimate, 0u) << c.what;
      EXPECT_GE(d.bin.items, 1u) << c.what;
    }
    {
      std::lock_guard g(st->mutex);
      // The generation must rise even for rows that delete nothing, the empty one included.
      EXPECT_GT(st->tree.generation, gen) << c.what;
    }
    expect_like_fresh_scan(*st, root, c.what);
  }
  EXPECT_TRUE(fs::exists(root + "/keep.txt"));
  EXPECT_TRUE(fs::exists(root + "/.Trash-0/files/x"));

  // A folder with an immutable file: deleted in part, walked again and grafted.
  if (immutable) {
    RunResult r = run(*st, {id("locked")}, true, hist);
    ASSERT_EQ(r.result.partial.size(), 1u);
    const PartialRow& p = r.result.partial[0];
    // f1 and f2 went, 10 + 20 = 30 bytes; imm stays with its own 30.
    EXPECT_EQ(p.bytes_done, 30u);
    EXPECT_EQ(p.files_left, 1u);
    EXPECT_EQ(p.bytes_left, 30u);
    EXPECT_EQ(p.reason, delete_failure_reason(root + "/locked/imm", EPERM));
    EXPECT_EQ(r.result.bytes, 30u);
    // A partly deleted item counts as failed in the history, although its 30 bytes are part of the
    // result's sum.
    EXPECT_EQ(history::load_history(hist)[0].note, "0 done, 1 failed");
    EXPECT_FALSE(history::load_history(hist)[0].items[0].ok);
    expect_like_fresh_scan(*st, root, "partial");
    // An immutable file cannot be unlinked, even by root, so the flag has to go before the folder
    // can be cleaned up.
    std::system(("chattr -i '" + root + "/locked/imm'").c_str());
  }
}

// Deleting the scan root completely takes everything below it out of the index; the root
// node stays.
TEST(DeleteRun, TheScanRootItself) {
  kvtest::TempEnv env;
  const std::string root =
      env.path("projects/whole");  // the children of HOME's parent are profiles
  write_file(root + "/a/b/c", 40);
  write_file(root + "/d", 2);
  auto st = scan(root);
  ASSERT_TRUE(st);
  // Node 0 is the scan root.
  RunResult r = run(*st, {0}, true, env.path("kvdata/history.json"));
  // Prints each path with its reason, which the bare counts below would not show.
  for (const auto& f : r.result.failed) ADD_FAILURE() << f.path << ": " << f.reason;
  for (const auto& p : r.result.partial) ADD_FAILURE() << p.path << ": " << p.reason;
  EXPECT_EQ(r.result.done, 1u);
  // The disk loses 40 + 2 = 42 bytes here, yet the sum stays 0.
  EXPECT_EQ(r.result.bytes, 0u);  // the root's node stays in the index
  EXPECT_FALSE(fs::exists(root));
  std::lock_guard g(st->mutex);
  const kv::Tree& t = st->tree;
  EXPECT_TRUE(t.node(0).is_live());
  EXPECT_EQ(t.node(0).size, 0u);
  EXPECT_EQ(t.node(0).files, 0u);
  for (kv::NodeId i = 1; i < t.node_count(); ++i) EXPECT_FALSE(t.node(i).is_live());
}

// Shared program data only warns: the item is deleted like any other, with no row.
TEST(DeleteRun, WarnOnlyPlacesAreDeleted) {
  std::error_code ec;
  // mkdtemp writes the final name over the X characters, so this must be a writable array. The
  // folder lies outside the temporary environment and is removed by hand on each way out.
  char tmpl[] = "/srv/kvtest-XXXXXX";
  if (!fs::exists("/srv") || !::mkdtemp(tmpl)) GTEST_SKIP() << "no /srv";
  const std::string root = tmpl;
  kvtest::TempEnv env;
  write_file(root + "/data/f", 5);
  auto st = scan(root);
  ASSERT_TRUE(st);
  // Whether this place only warns depends on the machine, so the test asks the same check and
  // skips if the answer differs.
  auto p = protection_reason(root + "/data", protected_roots(system_protect_env()),
                             system_protect_env());
  if (!p || !p->warn_only) {
    fs::remove_all(root, ec);
    GTEST_SKIP() << "/srv is not a warn-only place here";
  }
  RunResult r = run(*st, {id_of(*st, root + "/data")}, true, env.path("kvdata/history.json"));
  EXPECT_EQ(r.result.done, 1u);
  // An empty list shows that refuse_protected let the warn-only item through.
  EXPECT_TRUE(r.result.failed.empty());
  EXPECT_FALSE(fs::exists(root + "/data"));
  fs::remove_all(root, ec);
}
