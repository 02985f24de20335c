/*
 * Drives the scan commands against real folders, from starting a walk through its progress events
 * to the saved index, refreshes and exclusion rules. A scan reports from its own thread, so a test
 * attaches an Events collector, starts the scan and blocks until the final event of that scan id
 * before it reads the tree. The tree is shared with the application: the tests lock the index's
 * own mutex around lookups and sizes, and release it before they issue a command. Tests that mount
 * a file system, set the immutable flag or change a global setting undo that before their
 * assertions, because a failed ASSERT returns from the test at once.
 */
#include <sys/mount.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/harness.h"
#include "app/state.h"
#include "core/frame/i18n.h"
#include "core/frame/low_load.h"
#include "core/index/tree_ops.h"
#include "core/scan/exclude.h"
#include "core/scan/index_file.h"
#include "core/scan/walk.h"
#include "support/private_mounts.h"
#include "unit/scan/scan_fixture.h"

namespace {

using kvtest::call;
using scantest::mkdirs;
using scantest::write_file;

// Collects the progress events of one application state.
struct Events {
  // Guards got, which the scan thread fills while the test thread searches it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<kv::json> got;

  // Call this before start_scan, as events sent earlier are not collected. The callback keeps a
  // pointer to this object, which therefore must not move or go away while events can still
  // arrive.
  void attach(kv::AppState& app) {
    app.host.emit = [this](std::string_view name, const kv::json& payload) {
      if (name != "scan-progress") return;
      std::lock_guard g(m);
      got.push_back(payload);
      cv.notify_all();
    };
  }
  // The final event of the given scan.
  kv::json wait_done(uint64_t id) {
    std::unique_lock lk(m);
    kv::json out;
    cv.wait_for(lk, std::chrono::seconds(30), [&] {
      for (const auto& e : got)
        if (e["scanId"] == id && e["done"] == true) {
          out = e;
          return true;
        }
      return false;
    });
    return out;
  }
};

// The after-scan step runs on the scan thread after the last event; its file shows up soon.
bool wait_for_file(const std::string& path) {
  // Polls up to 300 times with 10 ms between tries, so it gives up after about 3 seconds.
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ScanCommands, ScanSaveListAndReopen) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/docs");
  write_file(r + "/docs/a.txt", 1234);
  write_file(r + "/b.bin", 66);
  kv::AppState app;
  Events ev;
  ev.attach(app);

  // Cancelling with no scan running is harmless and answers null.
  EXPECT_TRUE(call(app, "cancel_scan").value.is_null());
  // The trailing slash is dropped from the root, so the reply and the index file name both use the
  // plain path.
  auto started = call(app, "start_scan", {{"path", r + "/"}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["scanId"], 1);
  EXPECT_EQ(started.value["root"], r);
  kv::json done = ev.wait_done(1);
  ASSERT_FALSE(done.is_null());
  // The keys are compared in iteration order, so moving a field in the event fails this test just
  // as removing one does.
  const std::vector<std::string> keys = {
      "scanId",    "root",        "files",   "dirs",     "bytes",     "alloc",    "errors",
      "elapsedMs", "filesPerSec", "current", "done",     "cancelled", "tick",     "mode",
      "lowLoad",   "scannedAt",   "slow",    "excluded", "lost",      "workDone", "workTotal"};
  std::vector<std::string> got;
  for (auto it = done.begin(); it != done.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  // A live walk carries no scan time; only the reopened result below has one.
  EXPECT_TRUE(done["scannedAt"].is_null());
  EXPECT_EQ(done["files"], 2);
  // 1234 bytes in docs/a.txt and 66 in b.bin make 1300.
  EXPECT_EQ(done["bytes"], 1300);
  EXPECT_EQ(done["mode"], "walk");
  EXPECT_EQ(done["cancelled"], false);

  // The final event does not mean the index is on disk yet, so wait for its file before listing
  // the saved results.
  ASSERT_TRUE(wait_for_file(kv::index_file_path(kv::index_dir(env.data()), r)));
  auto list = call(app, "saved_indexes");
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["root"], r);
  EXPECT_EQ(list.value[0]["bytes"], 1300);
  EXPECT_GT(list.value[0]["fileBytes"].get<uint64_t>(), 0u);

  // Reopening takes the next scan id and reports through the same event as a walk, told apart by
  // the mode "saved". The scan time has to match the list entry, which shows that the stored time
  // is used and not the time of opening.
  auto opened = call(app, "open_index", {{"root", r + "//"}});
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.value["scanId"], 2);
  EXPECT_EQ(opened.value["root"], r);
  kv::json saved = ev.wait_done(2);
  EXPECT_EQ(saved["mode"], "saved");
  EXPECT_EQ(saved["tick"], 1);
  EXPECT_EQ(saved["scannedAt"], list.value[0]["scannedAt"]);
  EXPECT_EQ(saved["bytes"], 1300);
  {
    // This mutex guards the app.index pointer and its generation, whereas the index has a mutex of
    // its own for the tree.
    std::lock_guard g(app.index_mutex);
    ASSERT_TRUE(app.index);
    EXPECT_EQ(app.index->tree.nodes[0].files, 2u);
    EXPECT_EQ(app.index_generation, 2u);
  }
}

TEST(ScanCommands, StartFailuresReplaceNothing) {
  scantest::ScratchEnv env;
  write_file(env.tree() + "/f", 1);
  // A readable folder whose path does not fit the root's name field.
  std::string deep = env.tree();
  while (deep.size() <= 1023) deep += "/" + std::string(200, 'd');
  mkdirs(deep);
  kv::AppState app;
  struct Case {
    std::string path;
    std::string error_start;
  };
  mkdirs(env.tree() + "/real");
  // The target is relative and resolves next to the link, so the link leads to an existing folder
  // and is refused for being a link, not for being broken.
  ASSERT_EQ(symlink("real", (env.tree() + "/link").c_str()), 0);
  const Case cases[] = {
      {env.tree() + "/f", "\"" + env.tree() + "/f\" is a file"},
      {env.tree() + "/missing", "\"" + env.tree() + "/missing\" was not found."},
      {deep, "Could not scan \"" + kv::echo_text(deep) + "\": File name too long (os error 36)"},
      // A walk never follows a link, so a link is no scan root either, and it is no file.
      {env.tree() + "/link", "Could not scan \"" + env.tree() + "/link\": Not a folder"},
      {"", "No folder was given to scan. Choose a drive or a folder first."},
  };
  for (const auto& c : cases) {
    auto res = call(app, "start_scan", {{"path", c.path}});
    ASSERT_FALSE(res.ok);
    // Only the start is compared, since some messages go on with further advice.
    EXPECT_EQ(res.error.substr(0, c.error_start.size()), c.error_start);
  }
  std::lock_guard g(app.index_mutex);
  EXPECT_FALSE(app.index);
  // A refused start uses up no scan id and leaves no index behind.
  EXPECT_EQ(app.generation_counter.load(), 0u);
}

TEST(ScanCommands, ANewerScanCancelsTheRunningOne) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  for (int i = 0; i < 20; ++i) mkdirs(r + "/d" + std::to_string(i));
  kv::AppState app;
  Events ev;
  ev.attach(app);
  // Holds the first walk at its root until the second scan has replaced it.
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool open_gate = false;
  std::atomic<bool> first{true};
  // The hook sees each path the walk opens, and returning 0 lets the open go ahead. It captures
  // locals by reference, so it must be removed before this test returns.
  kv::set_walk_open_fault([&](const std::string& p) {
    // The path is tested first, so only a root open can use up the flag. The exchange lets exactly
    // one such open through to the wait; the other scan of the same root runs past it.
    if (p == r && first.exchange(false)) {
      std::unique_lock lk(gate_m);
      gate_cv.wait(lk, [&] { return open_gate; });
    }
    return 0;
  });
  auto one = call(app, "start_scan", {{"path", r}});
  ASSERT_TRUE(one.ok) << one.error;
  // This call has to return while the first walk is still held, because the gate opens only
  // further down.
  auto two = call(app, "start_scan", {{"path", r}});
  ASSERT_TRUE(two.ok) << two.error;
  EXPECT_GT(two.value["scanId"].get<uint64_t>(), one.value["scanId"].get<uint64_t>());
  {
    // Setting the flag under the mutex keeps the waiting thread from missing it between its check
    // and its sleep.
    std::lock_guard g(gate_m);
    open_gate = true;
  }
  gate_cv.notify_all();
  kv::json last_one = ev.wait_done(one.value["scanId"]);
  kv::json last_two = ev.wait_done(two.value["scanId"]);
  // Both final events are in, so neither walk needs the hook or its captured locals any more.
  kv::set_walk_open_fault(nullptr);
  EXPECT_EQ(last_one["cancelled"], true);
  EXPECT_EQ(last_one["done"], true);
  EXPECT_EQ(last_two["cancelled"], false);
  // The 20 folders are counted without the root itself.
  EXPECT_EQ(last_two["dirs"], 20);
}

TEST(ScanCommands, ExclusionRulesCommands) {
  scantest::ScratchEnv env;
  kv::AppState app;
  auto none = call(app, "exclude_rules");
  ASSERT_TRUE(none.ok);
  // With no rules stored, the three lists are still present and empty.
  EXPECT_EQ(none.value["rules"].dump(), R"({"names":[],"paths":[],"globs":[]})");
  ASSERT_EQ(none.value["common"].size(), kv::exclude_presets().size());
  EXPECT_EQ(none.value["common"][0].dump(),
            R"x(["node_modules (JavaScript packages)","node_modules","name"])x");
  EXPECT_EQ(none.value["common"][2][2], "glob");  // the Trash folders, wherever the home is

  kv::json rules = {{"names", {"tmp"}}, {"paths", {"/srv/x"}}, {"globs", kv::json::array()}};
  ASSERT_TRUE(call(app, "set_exclude_rules", {{"rules", rules}}).ok);
  EXPECT_EQ(call(app, "exclude_rules").value["rules"], rules);
  // A plain string where a list of names belongs is refused, and the error names the command.
  auto bad = call(app, "set_exclude_rules", {{"rules", {{"names", "tmp"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("set_exclude_rules"), std::string::npos);
}

TEST(ScanCommands, RefreshAndUnexclude) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/p/node_modules/m");
  write_file(r + "/p/node_modules/m/i.js", 400);
  mkdirs(r + "/q");
  write_file(r + "/q/one", 10);
  kv::AppState app;
  Events ev;
  ev.attach(app);
  EXPECT_EQ(call(app, "refresh_folder", {{"id", 0u}}).error, "Nothing scanned yet");
  ASSERT_TRUE(call(app, "set_exclude_rules", {{"rules", {{"names", {"node_modules"}}}}}).ok);
  auto s = call(app, "start_scan", {{"path", r}});
  ASSERT_TRUE(s.ok) << s.error;
  ev.wait_done(s.value["scanId"]);

  // Dereferences the lookup result unchecked, so the path must already be in the tree. The lock
  // ends with the lambda, which leaves the mutex free for the command that uses the id.
  auto find = [&](const std::string& p) {
    std::lock_guard g(app.index->mutex);
    return *kv::find_by_path(app.index->tree, p);
  };
  auto root_size = [&] {
    std::lock_guard g(app.index->mutex);
    return app.index->tree.nodes[0].size;
  };
  // The 400 bytes under node_modules are excluded, so only q/one counts.
  EXPECT_EQ(root_size(), 10u);
  write_file(r + "/q/two", 1000);
  auto q = call(app, "refresh_folder", {{"id", find(r + "/q")}});
  ASSERT_TRUE(q.ok) << q.error;
  // The reply is the number of files in the refreshed folder, here one and two. The root grows
  // with it, from 10 to 1010.
  EXPECT_EQ(q.value, 2);
  EXPECT_EQ(root_size(), 1010u);
  EXPECT_EQ(call(app, "refresh_folder", {{"id", find(r + "/q/one")}}).error,
            "Only folders can be refreshed");
  {
    // A folder deeper than a scan root may be: its refresh still walks it.
    std::string deep = r + "/q";
    while (deep.size() <= 1100) deep += "/" + std::string(200, 'd');
    mkdirs(deep);
    // Refreshing q first puts the new folders into the tree; without that the lookup of the deep
    // path would find nothing.
    ASSERT_TRUE(call(app, "refresh_folder", {{"id", find(r + "/q")}}).ok);
    write_file(deep + "/far", 7);
    auto far = call(app, "refresh_folder", {{"id", find(deep)}});
    ASSERT_TRUE(far.ok) << far.error;
    EXPECT_EQ(far.value, 1);
    EXPECT_EQ(root_size(), 1017u);
    // Shrinking the file back to nothing checks that a refresh replaces the old sizes up to the
    // root instead of adding to them: 1017 returns to 1010.
    write_file(deep + "/far", 0);
    ASSERT_TRUE(call(app, "refresh_folder", {{"id", find(deep)}}).ok);
    EXPECT_EQ(root_size(), 1010u);
  }
  EXPECT_EQ(call(app, "refresh_folder", {{"id", 99999u}}).error, "Item 99999 does not exist");

  // Un-excluding does two things: it takes the matching name out of the stored rules and walks the
  // folder. Its 400 bytes raise the root from 1010 to 1410.
  auto u = call(app, "unexclude", {{"id", find(r + "/p/node_modules")}});
  ASSERT_TRUE(u.ok) << u.error;
  EXPECT_EQ(u.value, 1);
  EXPECT_EQ(root_size(), 1410u);
  EXPECT_EQ(call(app, "exclude_rules").value["rules"]["names"].size(), 0u);
}

TEST(ScanCommands, DamagedIndexIsRefusedAndLaterCommandsWork) {
  scantest::ScratchEnv env;
  kv::AppState app;
  const std::string folder = kv::index_dir(env.data());
  std::filesystem::create_directories(folder);
  const std::string root = env.tree();
  std::ofstream(kv::index_file_path(folder, root), std::ios::binary)
      << "KVQI\x01\x00\x00\x00\x30\x00\x00\x00";
  auto r = call(app, "open_index", {{"root", root}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Could not open the last result: ", 0), 0u) << r.error;
  auto missing = call(app, "open_index", {{"root", "/nowhere"}});
  EXPECT_EQ(missing.error,
            "Could not open the last result: No such file or directory (os error 2)");
  // A damaged file does not fail the listing; it is simply not in it.
  EXPECT_TRUE(call(app, "saved_indexes").value.empty());
  // The failed open installed no index, so a refresh answers as it would before any scan.
  EXPECT_EQ(call(app, "refresh_folder", {{"id", 0u}}).error, "Nothing scanned yet");
}

}  // namespace

namespace {

// The percentage of a drive walk is its work done over its work total: the allocated bytes
// found against the drive's used bytes. Apparent sizes would overshoot on sparse files (a disk
// image of 1 GiB on a drive of 4 MiB).
TEST(ScanCommands, WalkOfADriveRootMeasuresAllocatedBytesAgainstTheUsedBytes) {
  scantest::ScratchEnv env;
  const std::string mnt = env.tree() + "/vol";
  mkdirs(mnt);
  KV_NEED_PRIVATE_MOUNTS();
  if (mount("kvscanvol", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                 << "); a drive root needs a mount";
  write_file(mnt + "/data.bin", 512 * 1024);
  mkdirs(mnt + "/sub");
  write_file(mnt + "/sub/sparse.img", 0);
  // Extending the empty file gives it an apparent size of 1 GiB without allocating data blocks,
  // which is how it fits on a 4 MiB drive.
  std::filesystem::resize_file(mnt + "/sub/sparse.img", 1ull << 30);
  kv::AppState app;
  Events ev;
  ev.attach(app);
  auto whole = call(app, "start_scan", {{"path", mnt}});
  // A failed start sends no event, so it yields null here instead of a 30 second wait.
  kv::json a = whole.ok ? ev.wait_done(whole.value["scanId"]) : kv::json();
  auto part = whole.ok ? call(app, "start_scan", {{"path", mnt + "/sub"}}) : whole;
  kv::json b = part.ok ? ev.wait_done(part.value["scanId"]) : kv::json();
  // Unmount before the first ASSERT, which could otherwise leave the mount behind. MNT_DETACH
  // works even if something still holds the drive open.
  umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_TRUE(whole.ok) << whole.error;
  ASSERT_TRUE(part.ok) << part.error;
  const uint64_t total = a["workTotal"], done = a["workDone"];
  EXPECT_GE(total, 512u * 1024);
  // The apparent sizes add up to more than 1 GiB while the drive holds at most 4 MiB, so they
  // could not serve as the work done.
  EXPECT_GT(a["bytes"].get<uint64_t>(), total);
  EXPECT_EQ(done, a["alloc"].get<uint64_t>());
  // All the drive holds was found: close to the whole, never beyond it.
  EXPECT_LE(done, total);
  // At least 90 percent, written with whole numbers: done times 10 against total times 9.
  EXPECT_GE(done * 10, total * 9) << done << " of " << total;
  // A folder of the drive has no known total.
  EXPECT_EQ(b["workTotal"], 0);
}

}  // namespace

namespace {

// A link to a folder and a mount point inside the tree are recorded, never entered; a
// refresh must not enter them either, or another file system would be grafted into the scan.
TEST(ScanCommands, LinksAndMountPointsAreNotRefreshed) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/real");
  write_file(r + "/real/f", 10);
  ASSERT_EQ(symlink("real", (r + "/link").c_str()), 0);
  mkdirs(r + "/mnt");
  std::vector<std::string> targets = {r + "/link"};
  const bool mounted = mount("kvrefresh", (r + "/mnt").c_str(), "tmpfs", 0, "size=1m") == 0;
  // Saved at once, since the calls that follow may overwrite errno before the skip message needs
  // it.
  const int mount_errno = errno;
  if (mounted) {
    write_file(r + "/mnt/inside", 5000);
    targets.push_back(r + "/mnt");
  }
  kv::AppState app;
  Events ev;
  ev.attach(app);
  auto s = call(app, "start_scan", {{"path", r}});
  if (s.ok) ev.wait_done(s.value["scanId"]);
  std::vector<std::pair<std::string, kvtest::Result>> got;
  // Results are gathered here and judged after the unmount, so a failed check cannot leave the
  // tmpfs mounted. The lookup lock is dropped before each refresh.
  for (const auto& t : targets) {
    kv::NodeId id = 0;
    {
      std::lock_guard g(app.index->mutex);
      id = *kv::find_by_path(app.index->tree, t);
    }
    got.emplace_back(t, call(app, "refresh_folder", {{"id", id}}));
  }
  if (mounted) umount2((r + "/mnt").c_str(), MNT_DETACH);
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(got[0].second.error, "Could not refresh \"" + r + "/link\": Not a folder");
  if (mounted) {
    EXPECT_EQ(got[1].second.error,
              "\"" + r +
                  "/mnt\" is where another drive is mounted, so it "
                  "is not part of this scan. Scan that drive on its own to see "
                  "what it holds.");
  }
  std::lock_guard g(app.index->mutex);
  // Only real/f counts: the link adds nothing, and neither do the 5000 bytes on the mounted drive,
  // even after the refresh attempts.
  EXPECT_EQ(app.index->tree.nodes[0].size, 10u);
  // The skip comes last so that the link checks have run even where mounting is not allowed.
  if (!mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(mount_errno)
                 << "); only the link case ran";
}

}  // namespace

namespace {

// The refreshed folder is the root of its fresh walk, so a rule that excludes it does not keep
// it empty; folders inside it that the rules exclude stay excluded rows.
TEST(ScanCommands, RefreshOfAnExcludedFolderListsItButKeepsInnerExclusions) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  const std::string outer = r + "/p/node_modules", inner = outer + "/m/node_modules";
  mkdirs(inner + "/deep");
  write_file(outer + "/m/a.js", 300);
  write_file(inner + "/deep/b.js", 9000);
  write_file(r + "/top", 1);
  kv::AppState app;
  Events ev;
  ev.attach(app);
  ASSERT_TRUE(call(app, "set_exclude_rules", {{"rules", {{"names", {"node_modules"}}}}}).ok);
  auto s = call(app, "start_scan", {{"path", r}});
  ASSERT_TRUE(s.ok) << s.error;
  ev.wait_done(s.value["scanId"]);
  // Id 0 first: the whole root, walked afresh with the rules still in force, keeps the folder out.
  EXPECT_EQ(call(app, "refresh_folder", {{"id", 0u}}).value, 1);
  kv::NodeId outer_id = 0;
  {
    std::lock_guard g(app.index->mutex);
    outer_id = *kv::find_by_path(app.index->tree, outer);
    // An excluded folder still has a row in the tree, and its id is kept in this set.
    ASSERT_TRUE(app.index->tree.excluded.count(outer_id));
    EXPECT_EQ(app.index->tree.nodes[0].size, 1u);
  }
  // The row keeps its id through the refresh, so outer_id can be looked up again afterwards.
  auto res = call(app, "refresh_folder", {{"id", outer_id}});
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.value, 1);
  std::lock_guard g(app.index->mutex);
  const kv::Tree& t = app.index->tree;
  // The 300 bytes of a.js join the 1 byte of "top"; the 9000 bytes in the inner node_modules stay
  // out.
  EXPECT_EQ(t.nodes[0].size, 301u);
  EXPECT_FALSE(t.excluded.count(outer_id));
  auto inner_id = kv::find_by_path(t, inner);
  ASSERT_TRUE(inner_id);
  EXPECT_TRUE(t.excluded.count(*inner_id));
  // The inner folder is a row without children, because the walk did not list what it holds.
  EXPECT_EQ(t.node(*inner_id).child_count, 0u);
}

}  // namespace

namespace {

// With the network simulated every root is walked with the low-load threads and folder rate,
// and the events say so.
TEST(ScanCommands, SimulatedNetworkWalksWithTheLowLoadLimits) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  for (int i = 0; i < 3; ++i) mkdirs(r + "/d" + std::to_string(i));
  kv::AppState app;
  app.options.simulate_network = true;
  Events ev;
  ev.attach(app);
  // One thread and 20 folders a second. The setting belongs to no application state, so it has to
  // be put back before an assertion can end the test, or later tests would run with it.
  kv::set_low_load(1, 20);
  auto s = call(app, "start_scan", {{"path", r}});
  kv::json done = s.ok ? ev.wait_done(s.value["scanId"]) : kv::json();
  kv::set_low_load(2, 200);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(done["lowLoad"], true);
  EXPECT_EQ(done["dirs"], 3);
  // Four folder starts at 20 a second: the workers slept between them.
  EXPECT_GT(app.index->throttled_micros.load(), 0u);
}

}  // namespace

namespace {

// Rules that cannot be stored are the command's error with the system's text; un-excluding
// then refreshes nothing and the stored rules stay as they were.
TEST(ScanCommands, RulesThatCannotBeSavedFailTheCommand) {
  scantest::ScratchEnv env;
  const std::string r = env.tree();
  mkdirs(r + "/cache/inner");
  write_file(r + "/cache/inner/f", 700);
  kv::AppState app;
  Events ev;
  ev.attach(app);
  ASSERT_TRUE(call(app, "set_exclude_rules", {{"rules", {{"names", {"cache"}}}}}).ok);
  auto s = call(app, "start_scan", {{"path", r}});
  ASSERT_TRUE(s.ok) << s.error;
  ev.wait_done(s.value["scanId"]);
  kv::NodeId cache = 0;
  {
    std::lock_guard g(app.index->mutex);
    cache = *kv::find_by_path(app.index->tree, r + "/cache");
  }
  // The immutable flag stops even root from creating or replacing files in the data folder, which
  // permission bits would not do.
  if (!scantest::run_ok({"chattr", "+i", env.data()}))
    GTEST_SKIP() << "this file system refuses chattr +i";
  auto set = call(app, "set_exclude_rules", {{"rules", {{"names", {"other"}}}}});
  auto un = call(app, "unexclude", {{"id", cache}});
  // Clear the flag before checking anything, since files in an immutable folder cannot be deleted
  // during cleanup.
  scantest::run_ok({"chattr", "-i", env.data()});
  EXPECT_EQ(set.error, "Operation not permitted (os error 1)");
  EXPECT_EQ(un.error, "Operation not permitted (os error 1)");
  // Neither the failed replacement by "other" nor the failed removal of "cache" reached the stored
  // rules.
  EXPECT_EQ(call(app, "exclude_rules").value["rules"]["names"], kv::json({"cache"}));
  std::lock_guard g(app.index->mutex);
  // The only file, 700 bytes, lies under the excluded folder, so a root size of 0 shows that no
  // refresh took place.
  EXPECT_EQ(app.index->tree.nodes[0].size, 0u);
}

}  // namespace
