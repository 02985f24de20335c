// Small files, the damaged-file check and the hidden-space breakdown through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/frame/i18n.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/os/volumes.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::call;

// Returns the keys in the order they are stored, so comparing the list checks the order of the
// fields too.
std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Scans a real folder to its end and then publishes it. The index and its generation change
// together under index_mutex, so a reader holding that lock cannot pair a new tree with an old
// number. fetch_add returns the value before the addition, hence the + 1. The returned state is
// the installed one, so a test can change the tree the commands will read.
std::shared_ptr<ScanState> scan_into(AppState& app, const std::string& root) {
  auto st = new_scan_state(root);
  EXPECT_TRUE(st.has_value());
  walk_tree(*st, {});
  const uint64_t gen = app.generation_counter.fetch_add(1) + 1;
  std::lock_guard lk(app.index_mutex);
  app.index = *st;
  app.index_generation = gen;
  return *st;
}

// Being not running is not enough, since an idle job looks the same; "found" stops being null only
// once there is a result. After 600 x 20 ms, at least 12 s, the test is marked as failed and null
// is returned.
json wait_until_checked(AppState& app) {
  for (int i = 0; i < 600; ++i) {
    json s = call(app, "broken_status").value;
    if (!s["running"].get<bool>() && !s["found"].is_null()) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the check never ended";
  return {};
}

class ZonesCommands : public ::testing::Test {
 protected:
  // The checks compare messages word for word, so the language is fixed before each test.
  void SetUp() override { set_current_language(Language::En); }
  AppState app;
};

TEST_F(ZonesCommands, NeedAScanAndAnExistingId) {
  EXPECT_EQ(call(app, "small_stuff", {{"id", 0}, {"limit", 5}}).error, "Nothing scanned yet");
  EXPECT_EQ(call(app, "broken_start", {{"id", 0}}).error, "Nothing scanned yet");
  EXPECT_EQ(call(app, "broken_list", {{"limit", 5}}).error, "Nothing scanned yet");
  EXPECT_EQ(call(app, "hidden_space").error, "Nothing scanned yet");
  // The idle job answers before anything was checked.
  auto idle = call(app, "broken_status");
  ASSERT_TRUE(idle.ok) << idle.error;
  // Compared as text, so the order of the fields is fixed too, as are the nulls for a time and a
  // count that do not exist yet.
  EXPECT_EQ(idle.value.dump(),
            R"({"running":false,"done":0,"total":0,"readBytes":0,"elapsedMs":null,"found":null})");
  // Cancelling is allowed when nothing runs.
  EXPECT_TRUE(call(app, "broken_cancel").value.is_null());

  kvtest::install_index(app, kvtest::TreeBuilder("/d").file("a", 1).build());
  EXPECT_EQ(call(app, "small_stuff", {{"id", 9}, {"limit", 5}}).error, "Item 9 does not exist");
  // The id is checked before a job is made, so the list below is still empty.
  EXPECT_EQ(call(app, "broken_start", {{"id", 9}}).error, "Item 9 does not exist");
  EXPECT_EQ(call(app, "broken_list", {{"limit", 5}}).value.dump(),
            R"({"total":0,"bytes":0,"ids":[],"rows":[]})");
  // A folder that is no mount point has no breakdown.
  EXPECT_TRUE(call(app, "hidden_space").value.is_null());
}

TEST_F(ZonesCommands, SmallStuffShape) {
  kvtest::install_index(app, kvtest::TreeBuilder("/d")
                                 .dir("e1")
                                 .dir("e2")
                                 .dir("E0")
                                 .file("z/zero", 0)
                                 .file("p.png", 10)
                                 .file("node_modules/x/empty.txt", 0)
                                 .build());
  // The limit cuts only the rows. All three empty folders are still in "total" and "ids", while
  // "rows" stops at two.
  auto r = call(app, "small_stuff", {{"id", 0}, {"limit", 2}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(keys_of(r.value),
            (std::vector<std::string>{"emptyDirs", "zeroFiles", "checkable", "elapsedMs"}));
  const json& e = r.value["emptyDirs"];
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"total", "bytes", "ids", "rows"}));
  // e1, e2 and E0. The folder z does not count because it holds a file, even one of zero bytes.
  EXPECT_EQ(e["total"], 3);
  EXPECT_EQ(e["ids"].size(), 3u);
  ASSERT_EQ(e["rows"].size(), 2u);
  EXPECT_EQ(e["rows"][0]["name"], "E0");  // case-folded path order
  EXPECT_EQ(e["rows"][1]["name"], "e1");
  // Only z/zero: the empty file under node_modules is not reported.
  EXPECT_EQ(r.value["zeroFiles"]["total"], 1);
  EXPECT_EQ(r.value["zeroFiles"]["rows"][0]["folder"], "/d/z");
  // p.png is the only one with something to check.
  EXPECT_EQ(r.value["checkable"], 1);
  EXPECT_TRUE(r.value["elapsedMs"].is_number_float());
}

TEST_F(ZonesCommands, DamagedCheckRunsAndLists) {
  kvtest::TempEnv env;
  const std::string root = env.root() + "/tmp/pics";
  fs::create_directories(root + "/sub");
  // The length is spelled out to write exactly the eight signature bytes; with "short" the file
  // has 13. Each stream is a temporary closed at the end of its statement, so the contents are on
  // disk before the scan reads the sizes.
  std::ofstream(root + "/sub/cut.png") << std::string("\x89PNG\r\n\x1a\n", 8) << "short";
  std::ofstream(root + "/big-text.jpg") << std::string(5000, 'x');
  std::ofstream(root + "/tiny.zip") << "PK";
  std::ofstream(root + "/notes.txt") << "not checked";
  auto st = scan_into(app, root);

  ASSERT_TRUE(call(app, "broken_start", {{"id", 0}}).value.is_null());
  json s = wait_until_checked(app);
  // The picture files and the archive are checked, notes.txt is not. All three are damaged, so
  // "done" and "found" agree.
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["found"], 3);
  EXPECT_EQ(s["readBytes"], 5000 + 13 + 2);

  auto l = call(app, "broken_list", {{"limit", 2}});
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_EQ(l.value["total"], 3);
  EXPECT_EQ(l.value["bytes"], 5000 + 13 + 2);
  ASSERT_EQ(l.value["rows"].size(), 2u);
  // Largest first, each with its reason in words.
  EXPECT_EQ(l.value["rows"][0]["name"], "big-text.jpg");
  EXPECT_EQ(l.value["rows"][0]["why"],
            "The content is not what this kind of file should hold; it cannot be opened");
  EXPECT_EQ(keys_of(l.value["rows"][0]).back(), "why");
  // The 13-byte picture: its signature is right but nothing usable follows, so it is called
  // incomplete rather than of the wrong kind.
  EXPECT_EQ(l.value["rows"][1]["why"],
            "The file is incomplete (maybe half downloaded or copied) and cannot be opened");

  // A file removed since drops out of the list.
  {
    // The tree is shared with the commands, so it is changed only under its lock. The finished
    // result is left as it was; the list has to notice the removal when it is asked for.
    std::lock_guard lk(st->mutex);
    remove_subtree(st->tree, *find_by_path(st->tree, root + "/big-text.jpg"));
  }
  l = call(app, "broken_list", {{"limit", 5}});
  EXPECT_EQ(l.value["total"], 2);
  // The 2-byte archive is the smallest and so comes last; with a limit of 2 it had no row before.
  EXPECT_EQ(l.value["rows"][1]["why"], "The archive's index cannot be read; it may not open");

  // Another scan makes the old result stale.
  scan_into(app, root);
  EXPECT_EQ(call(app, "broken_list", {{"limit", 5}}).value["total"], 0);
}

TEST_F(ZonesCommands, DamagedListKeepsTheFoundOrderAmongEqualSizes) {
  // More findings than the short lists sorted by insertion, with many equal sizes, one file
  // removed since the check and one id the tree no longer has.
  kvtest::TreeBuilder b("/d");
  // The sizes run through 10, 13, 12, 11 and repeat, giving ten files of each size.
  for (int i = 0; i < 40; ++i) b.file("f" + std::to_string(i) + ".png", 10 + (i * 7) % 4);
  auto st = kvtest::install_index(app, b.build());
  std::vector<BrokenFinding> found;
  std::vector<NodeId> want;
  {
    std::lock_guard lk(st->mutex);
    Tree& t = st->tree;
    // Findings are added from f39 down to f0, against the order the files were built in, so a list
    // that breaks ties by building order would not match.
    for (int i = 39; i >= 0; --i)
      found.push_back({*find_by_path(t, "/d/f" + std::to_string(i) + ".png"),
                       i % 2 ? "broken.truncated" : "broken.notType"});
    found.push_back({static_cast<NodeId>(t.node_count() + 5), "broken.damaged"});
    // found[3] is f36, as the loop began at 39. With it removed and the extra id past the end of
    // the tree, 39 of the 41 findings remain.
    remove_subtree(t, found[3].id);
    for (const BrokenFinding& f : found)
      if (f.id < t.node_count() && t.node(f.id).is_live()) want.push_back(f.id);
    // The expected order: larger first, and a stable sort so that equal sizes stay as they were
    // found.
    std::stable_sort(want.begin(), want.end(),
                     [&](NodeId x, NodeId y) { return t.node(x).size > t.node(y).size; });
  }
  auto job = std::make_shared<DamagedCheckJob>();
  app.damaged_check.replace(job);
  // The result is put in by hand, without a check running. It must carry the current generation,
  // or the list would treat it as stale and come back empty.
  job->finish(DamagedCheckResult{found, app.index_generation, 1.0});

  auto l = call(app, "broken_list", {{"limit", 3}});
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_EQ(l.value["total"], 39);
  EXPECT_EQ(l.value["ids"].get<std::vector<NodeId>>(), want);
  ASSERT_EQ(l.value["rows"].size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(l.value["rows"][k]["id"], want[k]);
  uint64_t bytes = 0;
  // Ten files have the largest size, 13, so all three rows come from one run of ties.
  for (const json& r : l.value["rows"]) EXPECT_EQ(r["size"], 13);
  for (NodeId id : want) bytes += st->tree.node(id).size;
  EXPECT_EQ(l.value["bytes"], bytes);
}

TEST_F(ZonesCommands, HiddenSpaceOfAMountPoint) {
  const std::string shm = "/dev/shm";
  auto m = os::mount_of(shm);
  // This test reads the machine's real mount, so it is skipped where the folder is not a mount of
  // its own.
  if (!m || m->mount_point != shm) GTEST_SKIP() << "/dev/shm is not a mount point here";
  scan_into(app, shm);
  auto r = call(app, "hidden_space");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.is_object()) << r.value.dump();
  EXPECT_EQ(keys_of(r.value), (std::vector<std::string>{"drive", "used", "scanned", "gap",
                                                        "doubleCounted", "items", "unexplained"}));
  EXPECT_EQ(r.value["drive"], shm);
  // What is mounted varies with the machine, so only the shape, a lower bound and the fixed first
  // title are checked, not sizes.
  ASSERT_GE(r.value["items"].size(), 3u);
  EXPECT_EQ(keys_of(r.value["items"][0]),
            (std::vector<std::string>{"key", "title", "explain", "size", "inScan", "action",
                                      "needsAdmin", "id", "count"}));
  EXPECT_EQ(r.value["items"][0]["title"], "Snapshots");
  for (const json& row : r.value["items"]) EXPECT_EQ(row["action"], "") << row.dump();
  // Asking again must not add to the figure: the answer for an unchanged index stays the same.
  EXPECT_EQ(call(app, "hidden_space").value["doubleCounted"], r.value["doubleCounted"]);
}

}  // namespace
}  // namespace kv
