/*
 * Checks the engine that moves items to the trash in timed batches, and the tree listing it relies
 * on. A test hands DeleteItem values to recycle_items, collects the events sent on the way and
 * compares the outcomes, which come back in the order of the items. Some tests swap the clock or
 * the trash step through RecycleSeams, while others let the real trash work inside a TempEnv. An
 * item counts as done by a look at its path after the step, so faults set on "stat" decide
 * outcomes even when the move went through. The last test calls list_for_removal and count_left
 * directly.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/frame/i18n.h"
#include "core/os/remove.h"
#include "core/os/test_fault.h"
#include "core/os/trash.h"
#include "core/remove/engine.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using namespace kv::remove;
using kv::translate;

namespace {

// The folder must already exist: a stream that cannot open its file writes nothing and raises no
// error. The temporary stream closes at the end of the statement, so the bytes can be read right
// after the call.
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing or unreadable file reads as an empty string, so comparing the result with non-empty
// content also proves that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Shared by the tests that want no stop. A test that does stop needs a flag of its own, because
// this one would stay set for the tests that run after it in the same process.
std::atomic<bool> never{false};

// Needs the privilege to create a mount namespace and returns false without it. Marking every
// mount private, recursively, keeps later mounts from spreading back to the namespace the process
// came from.
bool private_mounts() {
  // -1 means not tried yet. The outcome is kept because leaving the old namespace lasts: a second
  // call must neither unshare again nor change its answer.
  static int ok = -1;
  if (ok < 0)
    ok = ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok == 1;
}

// Every event of a run, in order, from whatever thread sent it.
struct Events {
  // Guards the appends only. The two readers below take no lock, so call them once the run has
  // returned and no thread can still send.
  std::mutex m;
  std::vector<DeleteEvent> all;
  // The returned function holds a pointer to this object, so the Events must outlive the run that
  // uses it.
  DeleteSink sink() {
    return [this](const DeleteEvent& e) {
      std::lock_guard lock(m);
      all.push_back(e);
    };
  }
  // One number per ItemStart in the order sent, which shows how the run was cut into batches: 8,
  // 12, 1, 39 for sixty items with a folder at index 20.
  std::vector<uint64_t> starts() {
    std::vector<uint64_t> out;
    for (auto& e : all)
      if (auto* s = std::get_if<ItemStart>(&e)) out.push_back(s->count);
    return out;
  }
  // Adds up the increments of the Progress events. They count the files dealt with, refused ones
  // included, so the sum is not the number of files that are gone.
  uint64_t progress_files() {
    uint64_t n = 0;
    for (auto& e : all)
      if (auto* p = std::get_if<Progress>(&e)) n += p->files;
    return n;
  }
};

// An item for one plain file: its path, its size, a file count of 1, the mark that it is no
// folder, and the root it is reached from. The file itself is not created, and the scripted tests
// depend on that.
DeleteItem file_item(const std::string& root, const std::string& name, uint64_t size = 1) {
  return DeleteItem{root + "/" + name, size, 1, false, root};
}

// Ok and Stopped carry no reason and give an empty string, so a match with a non-empty text also
// shows that the item failed wholly or in part.
std::string reason_of(const ItemOutcome& o) {
  if (auto* f = std::get_if<outcome::Failed>(&o)) return f->reason;
  if (auto* p = std::get_if<outcome::Partial>(&o)) return p->reason;
  return "";
}

// A trash step that moves nothing and a clock that moves only when told. Looked at after their
// step, the items it "moves" are missing and the others cannot be looked at.
struct Scripted {
  // Starts at the clock's zero point and advances only inside the trash step, so the measured time
  // of a batch is exactly the scripted one, however slow the machine is.
  std::chrono::steady_clock::time_point now{};
  std::vector<uint64_t> call_ms;  // the time each call takes, the last repeated
  std::vector<size_t> sizes;
  std::set<std::string> moved;  // paths the step "moves"
  // What the step reports for a path. A path without an entry gets a default RecycleResult, and
  // the look afterwards then settles its outcome.
  std::map<std::string, RecycleResult> refused;
  // Runs at the end of each step, after its paths are marked as stepped, so a test can press stop
  // while a batch is still in hand.
  std::function<void()> during;
  std::mutex m;
  std::set<std::string> stepped;  // paths the step was given
  // Returning 0 lets the real look go ahead, so paths not yet stepped behave normally. The hook
  // captures this and reads m, stepped and moved. It is declared last because members are built in
  // order and destroyed in reverse, so it starts after them and ends before them.
  kv::os::FaultScope faults{"stat", [this](const std::string& path) {
                              std::lock_guard lock(m);
                              if (!stepped.count(path)) return 0;
                              return moved.count(path) ? ENOENT : EIO;
                            }};
  // The functions point back to this object, which must therefore outlive the run they are passed
  // to.
  RecycleSeams seams() {
    RecycleSeams s;
    s.clock = [this] { return now; };
    s.recycle = [this](const std::vector<DeleteItem>& batch) {
      // The number of sizes recorded so far is the index of this call, so it has to be read before
      // the push below. With {100, 100, 5, 100} the third call takes 5 ms, and a fifth would again
      // take 100. An empty list means 1 ms for each call.
      uint64_t ms = call_ms.empty() ? 1 : call_ms[std::min(sizes.size(), call_ms.size() - 1)];
      sizes.push_back(batch.size());
      now += std::chrono::milliseconds(ms);
      std::vector<RecycleResult> out;
      for (auto& i : batch) {
        out.push_back(refused.count(i.path) ? refused[i.path] : RecycleResult{});
        // The stat hook reads the same set and may be called from another thread, so the insertion
        // takes the lock it uses.
        std::lock_guard lock(m);
        stepped.insert(i.path);
      }
      if (during) during();
      return out;
    };
    return s;
  }
};

}  // namespace

TEST(RecycleItems, BatchesFollowTheClockAndEndBeforeFolders) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root + "/dir/sub");
  spit(root + "/dir/sub/x", "xx");
  std::vector<DeleteItem> items;
  for (int i = 0; i < 60; ++i) items.push_back(file_item(root, "f" + std::to_string(i)));
  // Index 20 lies 12 items past the first batch of 8, so the second batch has to end short of the
  // 32 it may hold. After the folder, 60 - 21 = 39 files remain.
  items[20] = DeleteItem{root + "/dir", 2, 1, true, root};
  Scripted s;
  s.call_ms = {100, 100, 5, 100};
  for (auto& i : items) s.moved.insert(i.path);
  // Items 3 and 4 belong to the first batch. Once out of the moved set, their look fails with EIO
  // instead of ENOENT, so they are not done and the reason comes from the refused result.
  s.moved.erase(items[3].path);
  s.refused[items[3].path] = RecycleResult{EPERM, false};
  s.moved.erase(items[4].path);
  s.refused[items[4].path] = RecycleResult{EXDEV, true};
  Events ev;
  auto out = recycle_items(items, never, 700, ev.sink(), s.seams());

  // 8 in 100 ms → 32; cut to 12 by the folder, 100 ms → min(224, 128); the folder alone; then
  // the 39 files left in one batch.
  EXPECT_EQ(s.sizes, (std::vector<size_t>{8, 12, 1, 39}));
  EXPECT_EQ(ev.starts(), (std::vector<uint64_t>{8, 12, 1, 39}));
  EXPECT_EQ(ev.progress_files(), 8u + 12 + 1 + 39);
  ASSERT_EQ(out.size(), items.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 3 || i == 4) continue;
    auto* ok = std::get_if<outcome::Ok>(&out[i]);
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(ok->bytes, items[i].size);
    // Moving to the trash gives no disk space back, so the bytes are counted as moved but none as
    // freed.
    EXPECT_EQ(ok->freed, 0u);
  }
  EXPECT_EQ(reason_of(out[3]), translate("fail.denied"));
  EXPECT_EQ(reason_of(out[4]), translate("del.why.noTrash"));

  // The folder is listed, probed and then worked on, in that order.
  std::vector<Phase::Kind> phases;
  for (auto& e : ev.all)
    if (auto* p = std::get_if<Phase>(&e)) phases.push_back(p->kind);
  // At least three rather than exactly three, since a phase may be reported more than once. Only
  // the first and the last two are fixed.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.back(), Phase::Kind::Working);
  EXPECT_EQ(phases[phases.size() - 2], Phase::Kind::Probing);
  EXPECT_EQ(phases.front(), Phase::Kind::Listing);
}

TEST(RecycleItems, StopEndsTheRunAfterTheBatchInHandOrBeforeAProbedFolder) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root + "/dir");
  spit(root + "/dir/x", "x");
  std::vector<DeleteItem> items;
  for (int i = 0; i < 12; ++i) items.push_back(file_item(root, "f" + std::to_string(i)));
  // Puts the folder at index 10 of 13, with ten files before it and two after it, so both stops
  // below have items left to hold back.
  items.insert(items.begin() + 10, DeleteItem{root + "/dir", 1, 1, true, root});

  // Stop pressed during the first batch: the batch is judged, everything after it stops.
  std::atomic<bool> stop{false};
  Scripted s;
  for (auto& i : items) s.moved.insert(i.path);
  s.during = [&] { stop = true; };
  Events ev;
  auto out = recycle_items(items, stop, 700, ev.sink(), s.seams());
  EXPECT_EQ(s.sizes, (std::vector<size_t>{8}));
  // The stop came during the step, yet its eight items are Ok: what was already handed over gets
  // its true outcome rather than Stopped.
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(std::holds_alternative<outcome::Ok>(out[i]), i < 8) << i;
  EXPECT_TRUE(std::holds_alternative<outcome::Stopped>(out[8]));

  // Stop pressed while the folder is listed: it never reaches the trash step and reports no
  // progress; the items after it stop too.
  stop = false;
  Scripted t;
  for (auto& i : items) t.moved.insert(i.path);
  Events ev2;
  auto sink = ev2.sink();
  auto out2 = recycle_items(
      items, stop, 700,
      [&](const DeleteEvent& e) {
        sink(e);
        // The event is recorded first and the flag set second, from inside the sink, so the stop
        // falls after the listing was announced and before the folder could go to the trash step.
        if (auto* p = std::get_if<Phase>(&e); p && p->kind == Phase::Kind::Listing) stop = true;
      },
      t.seams());
  // The second batch could hold 32 but ends at the folder, which leaves files 8 and 9. Those ten
  // files are all the progress there is, and indexes 10 to 12 come back as Stopped.
  EXPECT_EQ(t.sizes, (std::vector<size_t>{8, 2}));
  EXPECT_EQ(ev2.progress_files(), 10u);
  for (size_t i = 10; i < out2.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<outcome::Stopped>(out2[i])) << i;
  EXPECT_TRUE(fs::exists(root + "/dir/x"));
}

TEST(RecycleItems, FolderThatStaysIsPartialOrFailedByWhatIsLeft) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root + "/dir");
  for (const char* n : {"a", "b", "c"}) spit(root + "/dir/" + n, "12345");
  const DeleteItem dir{root + "/dir", 15, 3, true, root};
  const std::string name = fs::path(dir.path).filename();
  // Each row pairs what the step reports with what it really took away. The first reports no error
  // while the folder stays, and that still counts as failed. The EACCES row loses one of three
  // files and is expected to fail outright, so a lost file alone does not make an outcome partial.
  struct Case {
    RecycleResult result;
    int removed;  // files the step takes away before it fails
    std::string reason;
    bool partial;
  } cases[] = {
      {{0, false}, 0, translate("fail.dirPartly"), false},
      {{EIO, false}, 2, translate("del.why.unknown"), true},
      {{EPERM, false}, 0, translate("del.why.denied", {{"name", name}}), false},
      {{EACCES, false}, 1, translate("del.why.denied", {{"name", name}}), false},
      {{EBUSY, false}, 0, translate("del.why.inUse", {{"name", name}}), false},
      {{EXDEV, true}, 0, translate("del.why.noTrash"), false},
  };
  for (auto& c : cases) {
    // The previous row may have removed some files, so each row starts again from three files of 5
    // bytes.
    for (const char* n : {"a", "b", "c"}) spit(root + "/dir/" + n, "12345");
    RecycleSeams seams;
    seams.recycle = [&](const std::vector<DeleteItem>&) {
      // Removes a, then b, and so on: with removed at 2 only c stays.
      for (int k = 0; k < c.removed; ++k) fs::remove(root + "/dir/" + std::string(1, 'a' + k));
      return std::vector<RecycleResult>{c.result};
    };
    auto out = recycle_items({dir}, never, 700, {}, seams);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(reason_of(out[0]), c.reason) << c.result.error;
    auto* p = std::get_if<outcome::Partial>(&out[0]);
    EXPECT_EQ(p != nullptr, c.partial) << c.result.error;
    if (p) {
      // For the EIO row: c is left with its 5 bytes, so 15 - 5 = 10 bytes count as done. They sit
      // in no freed total, as with a whole move.
      EXPECT_EQ(p->files_left, 1u);
      EXPECT_EQ(p->bytes_left, 5u);
      EXPECT_EQ(p->bytes_done, 10u);
      EXPECT_EQ(p->freed, 0u);
    }
  }
  // A folder that is already gone counts as done.
  fs::remove_all(root + "/dir");
  auto gone = recycle_items({dir}, never, 700, {});
  EXPECT_TRUE(std::holds_alternative<outcome::Ok>(gone[0]));
}

// The folder that holds the items became a link after the scan: nothing is reached through
// it, and nothing counts as done (no bytes, no "partly deleted").
TEST(RecycleItems, AnItemThatCannotBeReachedIsLeftWithItsReason) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root + "/p/dir");
  for (const char* n : {"a", "b"}) spit(root + "/p/dir/" + n, "12345");
  spit(root + "/p/f", "123");
  // The rename and the link leave the old path names working for ordinary calls, so only an engine
  // that refuses links on the way from the root down leaves these items alone.
  fs::rename(root + "/p", root + "/p-real");
  fs::create_directory_symlink(root + "/p-real", root + "/p");
  auto out = recycle_items(
      {DeleteItem{root + "/p/dir", 10, 2, true, root}, file_item(root, "p/f", 3)}, never, 700, {});
  ASSERT_EQ(out.size(), 2u);
  for (auto& o : out) {
    EXPECT_TRUE(std::holds_alternative<outcome::Failed>(o));
    EXPECT_EQ(reason_of(o), translate("fail.way"));
  }
  EXPECT_EQ(slurp(root + "/p-real/dir/a"), "12345");
  EXPECT_EQ(slurp(root + "/p-real/f"), "123");
  // The trash folder may be missing or present but empty; both mean that nothing was moved.
  EXPECT_FALSE(fs::exists(env.path("data/Trash/files")) &&
               !fs::is_empty(env.path("data/Trash/files")));
}

TEST(RecycleItems, RealTrashTakesOnlyTheSelection) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  const std::string outside = env.path("outside");
  fs::create_directories(outside + "/inner");
  spit(outside + "/victim", "outside data");
  spit(outside + "/inner/deep", "deep");
  fs::create_directories(root + "/dir/sub");
  spit(root + "/dir/sub/f", "in the folder");
  fs::create_symlink(outside, root + "/dir/to-outside");
  fs::create_hard_link(outside + "/victim", root + "/dir/hard");
  // These names strain the trash record: a space, a percent sign, which is also the escape
  // character of the record, and bytes that are not valid UTF-8. Each must come back unchanged as
  // the original path checked at the end.
  spit(root + "/with space.txt", "s");
  spit(root + "/100% done", "p");
  spit(root + "/bad\xff\xfe.bin", "b");
  fs::create_symlink(outside + "/inner", root + "/link-to-dir");
  // An ancestor of an item swapped for a link to the outside tree after the plan.
  fs::create_symlink(outside, root + "/parent");
  std::vector<DeleteItem> items = {
      DeleteItem{root + "/dir", 20, 3, true, root},
      file_item(root, "with space.txt"),
      file_item(root, "100% done"),
      file_item(root, "bad\xff\xfe.bin"),
      file_item(root, "link-to-dir", 0),
      file_item(root, "parent/victim"),
  };
  Events ev;
  auto out = recycle_items(items, never, 700, ev.sink());
  // The last item is left out of the loop, because it leads through the swapped parent and has to
  // fail.
  for (size_t i = 0; i + 1 < items.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<outcome::Ok>(out[i])) << items[i].path;
  EXPECT_TRUE(std::holds_alternative<outcome::Failed>(out.back()));
  EXPECT_EQ(slurp(outside + "/victim"), "outside data");
  EXPECT_EQ(slurp(outside + "/inner/deep"), "deep");
  // The count stays at 2 because the folder was renamed into the trash with its content. A copy
  // followed by a deletion would have left 1.
  EXPECT_EQ(fs::hard_link_count(outside + "/victim"), 2u);  // its second name went whole
  std::string mp;
  {
    // trash_list is asked by mount point, and stat prints the one that holds the root.
    FILE* p = ::popen(("stat -c %m '" + root + "'").c_str(), "r");
    char buf[512] = {};
    if (p) {
      if (std::fgets(buf, sizeof buf, p)) mp = buf;
      ::pclose(p);
    }
    // Drops the newline that stat prints. The check is needed because pop_back on an empty string
    // is undefined.
    if (!mp.empty()) mp.pop_back();
  }
  std::set<std::string> trashed;
  for (auto& e : kv::os::trash_list(mp)) trashed.insert(e.original_path);
  for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_TRUE(trashed.count(items[i].path)) << i;
  EXPECT_FALSE(trashed.count(outside + "/victim"));
}

TEST(RecycleItems, FaultsAreNeverOk) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root);
  const std::string trash = env.path("data/Trash");
  // EIO at the move: the record is taken back and the item stays where it was.
  spit(root + "/a", "a");
  RecycleSeams rename_fails;
  // Uses the real trash code but makes its rename call report EIO. The hook is given the name of
  // each call and lets the others through by returning 0.
  rename_fails.recycle = [&](const std::vector<DeleteItem>& batch) {
    std::vector<RecycleResult> out;
    for (auto& i : batch) {
      auto place = kv::os::ItemPlace::reach(i.root, i.path);
      auto r = kv::os::trash_put_at(place->parent(), place->name(), i.path, [](const char* call) {
        return std::string_view(call) == "rename" ? EIO : 0;
      });
      out.push_back(RecycleResult{r ? 0 : r.error().os.code, false});
    }
    return out;
  };
  auto a = recycle_items({file_item(root, "a")}, never, 700, {}, rename_fails);
  EXPECT_TRUE(std::holds_alternative<outcome::Failed>(a[0]));
  EXPECT_EQ(slurp(root + "/a"), "a");
  EXPECT_FALSE(fs::exists(trash + "/info/a.trashinfo"));

  // EIO when looking afterwards: the item did move, but an unreadable place is not "gone".
  spit(root + "/b", "b");
  // Fails each look with EIO, for any path. The real move still works, so the file ends up in the
  // trash while its outcome has to be Failed.
  kv::os::set_fault("stat", [](const std::string&) { return EIO; });
  auto b = recycle_items({file_item(root, "b")}, never, 700, {});
  kv::os::clear_faults();
  EXPECT_TRUE(std::holds_alternative<outcome::Failed>(b[0]));
  EXPECT_EQ(slurp(trash + "/files/b"), "b");

  // An immutable file or folder: no permission, and the flag stays.
  spit(root + "/locked", "x");
  fs::create_directories(root + "/lockdir");
  spit(root + "/lockdir/f", "y");
  if (std::system(("chattr +i '" + root + "/locked' '" + root + "/lockdir' 2>/dev/null").c_str()))
    GTEST_SKIP() << "no chattr";
  auto c = recycle_items(
      {file_item(root, "locked"), DeleteItem{root + "/lockdir", 1, 1, true, root}}, never, 700, {});
  // Clears the flag before the checks, since an immutable file or folder could not be removed when
  // the test cleans up.
  std::system(("chattr -i '" + root + "/locked' '" + root + "/lockdir'").c_str());
  // The same refusal reads differently by kind: a file gets the general text, a folder the one
  // that names it.
  EXPECT_EQ(reason_of(c[0]), translate("fail.denied"));
  EXPECT_EQ(reason_of(c[1]), translate("del.why.denied", {{"name", "lockdir"}}));
  EXPECT_EQ(slurp(root + "/locked"), "x");
  EXPECT_EQ(slurp(root + "/lockdir/f"), "y");
}

TEST(RecycleItems, StandInTrashOfTheTests) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root);
  spit(root + "/one", "1");
  spit(root + "/two", "2");
  // Both variables are set before the run so that the items go to the named folder instead of the
  // trash.
  env.set("KORVANTEL_TEST_HOOKS", "1");
  env.set("KORVANTEL_TEST_FAKE_RECYCLE", env.path("fake/bin"));
  env.set("KORVANTEL_TEST_FAKE_RECYCLE_MS", "x");  // unreadable: no pause
  auto out = recycle_items({file_item(root, "one"), file_item(root, "two")}, never, 700, {});
  for (auto& o : out) EXPECT_TRUE(std::holds_alternative<outcome::Ok>(o));
  const std::string pid = std::to_string(::getpid());
  // The name is made of the process id, a running number and the file's own name: in process 41
  // the second file would be 41-1-two.
  EXPECT_EQ(slurp(env.path("fake/bin/" + pid + "-0-one")), "1");
  EXPECT_EQ(slurp(env.path("fake/bin/" + pid + "-1-two")), "2");
  EXPECT_FALSE(fs::exists(env.path("data/Trash/files")));
}

TEST(RecycleItems, MountsStayWithTheirFolderAndAreNeverMovedThemselves) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root + "/box/mnt");
  fs::create_directories(root + "/mp");
  // The order matters: nothing is mounted unless the namespace is private, so the mounts cannot
  // show up outside this process's namespace.
  if (!private_mounts() ||
      ::mount("tmpfs", (root + "/box/mnt").c_str(), "tmpfs", 0, "size=1m") != 0 ||
      ::mount("tmpfs", (root + "/mp").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no private mount namespace";
  spit(root + "/box/mnt/f", "on another file system");
  spit(root + "/mp/g", "mounted");
  auto out = recycle_items(
      {DeleteItem{root + "/box", 22, 1, true, root}, DeleteItem{root + "/mp", 7, 1, true, root}},
      never, 700, {});
  // A folder with another file system mounted inside stays, and says which one: in the trash
  // that file system could never be emptied.
  EXPECT_EQ(reason_of(out[0]), translate("block.mountInside", {{"mount", root + "/box/mnt"}}));
  EXPECT_EQ(slurp(root + "/box/mnt/f"), "on another file system");
  EXPECT_FALSE(fs::exists(env.path("data/Trash/files/box")));
  // A mount point itself cannot move.
  EXPECT_EQ(reason_of(out[1]), translate("del.why.inUse", {{"name", "mp"}}));
  EXPECT_EQ(slurp(root + "/mp/g"), "mounted");
  // .Trash-<uid> is the name of a user's trash at the top of a mounted file system. Finding none
  // shows that the engine did not try to put the mount into a trash inside itself.
  EXPECT_FALSE(fs::exists(root + "/mp/.Trash-" + std::to_string(::geteuid())));
  ::umount2((root + "/box/mnt").c_str(), MNT_DETACH);
  ::umount2((root + "/mp").c_str(), MNT_DETACH);
}

// Batches keep their trash folders open across moves; a kill between any two steps still loses
// nothing.
TEST(RecycleItems, KilledMidRunLosesNothing) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  const std::string trash = env.path("data/Trash");
  // A fixed seed repeats the same delays on each run, though where the kill lands still depends on
  // the machine.
  std::mt19937 rng(7);
  int cut = 0;  // rounds killed with some files moved and some not
  for (int round = 0; round < 4; ++round) {
    // Both places are emptied because the checks look up exact names: a leftover f5 in the trash
    // would get in the way of this round's f5.
    fs::remove_all(root);
    fs::remove_all(trash);
    fs::create_directories(root);
    std::vector<DeleteItem> items;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 1000; ++i) {
      std::string n = "f" + std::to_string(i);
      want[n] = "round " + std::to_string(round) + " file " + std::to_string(i);
      spit(root + "/" + n, want[n]);
      items.push_back(file_item(root, n, want[n].size()));
    }
    // The child does the moving so that it can be killed at any point. It ends with _exit, which
    // keeps it from returning into the test and running the rest of the loop or the destructors of
    // its locals.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)recycle_items(items, never, 700, {});
      ::_exit(0);
    }
    // Once the first file has moved (however slow the machine), a random moment later.
    for (int wait = 0; wait < 5000; ++wait) {
      // The trash folder does not exist until the child makes it, so the checks use the forms that
      // do not throw. The wait ends after 5000 rounds of 1 ms if nothing appears.
      std::error_code ec;
      if (fs::exists(trash + "/files", ec) && !fs::is_empty(trash + "/files", ec)) break;
      ::usleep(1000);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    size_t stayed = 0;
    for (auto& [n, c] : want) {
      // Each file has to be whole in one of two places. If its name is gone from the root, both
      // its record and its content must be in the trash, which holds only if the record is written
      // before the move.
      if (fs::exists(root + "/" + n)) {
        EXPECT_EQ(slurp(root + "/" + n), c);
        ++stayed;
        continue;
      }
      EXPECT_NE(slurp(trash + "/info/" + n + ".trashinfo")
                    .find("Path=" + kv::os::trash_path_encode(root + "/" + n) + "\n"),
                std::string::npos)
          << n;
      EXPECT_EQ(slurp(trash + "/files/" + n), c) << n;
    }
    // Adds 1 only when the kill landed mid-run: 640 of 1000 files still in place counts, 0 or 1000
    // does not.
    cut += stayed > 0 && stayed < want.size();
  }
  // Without at least one round cut in the middle, the checks above would have shown nothing about
  // an interrupted run.
  EXPECT_GT(cut, 0);
}

TEST(ListTree, BreadthFirstLinksAsFilesAndStopBeforeEachFolder) {
  kvtest::TempEnv env;
  const std::string root = env.path("scan");
  fs::create_directories(root + "/t/a/deep");
  fs::create_directories(root + "/t/b");
  spit(root + "/t/top", "1");
  spit(root + "/t/a/x", "22");
  spit(root + "/t/a/deep/y", "333");
  spit(root + "/t/b/z", "4444");
  fs::create_symlink(root + "/t/a", root + "/t/b/to-a");
  std::vector<uint64_t> counts;
  auto l = list_for_removal(root, root + "/t", never, [&](uint64_t n) { counts.push_back(n); });
  // The folders are t, a, b and deep. Only the first and last places are checked, because the
  // order of a and b within their level is left open.
  ASSERT_EQ(l.folders.size(), 4u);
  EXPECT_EQ(l.folders[0], root + "/t");
  EXPECT_EQ(l.folders[3], root + "/t/a/deep");  // deepest last
  std::map<std::string, uint64_t> files;
  for (auto& f : l.files) files[f.path] = f.size;
  EXPECT_EQ(files.size(), 5u);
  // The size of a link is the length of the path it holds. Had the link been followed, x and deep
  // would have been listed twice.
  EXPECT_EQ(files[root + "/t/b/to-a"], (root + "/t/a").size());  // the link, not what it names
  // The callback gets a running total, so its last value is the number of files in the whole tree.
  EXPECT_EQ(counts.back(), 5u);
  auto left = count_left(root, root + "/t");
  EXPECT_EQ(left.files, 5u);
  // The four files hold 1 + 2 + 3 + 4 = 10 bytes, and the link adds the length of its target.
  EXPECT_EQ(left.bytes, 10u + (root + "/t/a").size());

  // A stop before a folder is listed keeps it (and what lies below it) out, but still queued.
  std::atomic<bool> stop{true};
  auto none = list_for_removal(root, root + "/t", stop, [&](uint64_t) {});
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.folders, std::vector<std::string>{root + "/t"});
  // A file item or a missing path lists nothing but itself as the folder.
  EXPECT_TRUE(list_for_removal(root, root + "/t/top", never, {}).files.empty());
  // A missing path counts as nothing left rather than as an error.
  EXPECT_EQ(count_left(root, root + "/missing").files, 0u);
}
