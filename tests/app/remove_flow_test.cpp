/*
 * Takes the removal of files through the app's commands on real files in a temporary environment:
 * what a selection would free, the plan, the saved basket, the run with its events and its stop,
 * and the restore from the history. Most tests write files, scan them into the app's index, turn
 * paths into node ids and pass these on, with the index's generation where a command takes one.
 * The answers are then compared with the disk, the history file and the events. A rescan builds a
 * new tree, so ids are looked up again after it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/delete.h"
#include "app/index_access.h"
#include "app/state.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/history/history.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/os/trash.h"
#include "core/remove/basket.h"
#include "core/remove/selection.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"

namespace {

using kv::json;
namespace fs = std::filesystem;

// Turns the arguments into text and parses them again, so a command gets the values a parser
// makes. An int 0 written in a test, for example, is stored as signed, while the parser stores it
// as unsigned.
kvtest::Result call(kv::AppState& app, std::string_view name, const json& args) {
  return kvtest::call(app, name, json::parse(args.dump()));
}

// Makes the missing parent folders first, since opening a file for writing does not create them.
void write_file(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Walks the folder as a scan does and makes it the current index.
std::shared_ptr<kv::ScanState> scan_into(kv::AppState& app, const std::string& root) {
  auto st = kv::new_scan_state(root);
  if (!st) return nullptr;
  kv::walk_tree(*st, {});
  std::lock_guard lk(app.index_mutex);
  app.index = *st;
  // Each scan raises the generation, so the tests ask for it at each command and do not keep an
  // old one.
  app.index_generation = app.generation_counter.fetch_add(1) + 1;
  return *st;
}

// Gives kNoNode when the path is not in the tree. The tests on names that are shown alike use
// exact_id further down, which compares raw bytes.
kv::NodeId id_of(kv::ScanState& st, const std::string& path) {
  std::lock_guard lk(st.mutex);
  return kv::find_by_path(st.tree, path).value_or(kv::kNoNode);
}

// Asks again until the accounting is ready, up to 500 times with 10 ms between, about 5 seconds.
// An error or a timeout comes back as a JSON string, so the caller's comparison fails and shows
// the reason.
json poll_honest(kv::AppState& app, const json& ids) {
  for (int i = 0; i < 500; ++i) {
    auto r = call(app, "basket_honest", {{"ids", ids}});
    if (!r.ok || r.value["ready"] == true) return r.ok ? r.value : json(r.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return json("never ready");
}

}  // namespace

TEST(BasketHonest, RealLinksAcrossFolders) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "basket_honest", {{"ids", json::array()}}).error, "Nothing scanned yet");
  const std::string r = env.path("scan");
  // Whole blocks, so that the freed bytes (blocks on the disk) read as the sizes do.
  write_file(r + "/a/f", 8192);
  fs::create_directories(r + "/b");
  // A hard link: a/f and b/g are two names of one file, whose blocks are freed only when both
  // names are gone.
  ASSERT_EQ(::link((r + "/a/f").c_str(), (r + "/b/g").c_str()), 0);
  write_file(r + "/c/h", 4096);
  auto st = scan_into(app, r);
  ASSERT_TRUE(st);
  const auto a = id_of(*st, r + "/a"), b = id_of(*st, r + "/b"), c = id_of(*st, r + "/c");

  // Only the keys and their order are checked here, because the first answer may come before the
  // accounting is ready.
  auto first = call(app, "basket_honest", {{"ids", {a, c}}});
  ASSERT_TRUE(first.ok) << first.error;
  std::vector<std::string> keys;
  for (auto it = first.value.begin(); it != first.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "total", "freed", "shared", "estimated",
                                            "checked", "toCheck"}));
  // The selection holds 8192 + 4096 = 12288 bytes. b/g is outside it and keeps the first file's
  // blocks in use, so 8192 are shared and only the 4096 of c/h are freed.
  EXPECT_EQ(
      poll_honest(app, {a, c}).dump(),
      R"({"ready":true,"total":12288,"freed":4096,"shared":8192,"estimated":false,"checked":2,"toCheck":2})");
  // With both names selected the file does go, and its 8192 bytes are counted once, not as 16384.
  EXPECT_EQ(poll_honest(app, {b, a})["freed"], 8192);
  EXPECT_EQ(
      poll_honest(app, json::array()).dump(),
      R"({"ready":true,"total":0,"freed":0,"shared":0,"estimated":false,"checked":0,"toCheck":0})");
}

namespace {

// A child process that runs until the object goes away.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    // In the child, execvp replaces the copied test program. If that fails, _exit ends the copy
    // without running the exit handlers it took over from the test.
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      // execvp finds the end of the argument list by this null pointer.
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal. After the kill, waitpid collects the child so that no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(DeletePlanCommand, PlanOfAScannedTree) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(
      call(app, "plan_delete", {{"ids", json::array()}, {"generation", kvtest::generation(app)}})
          .error,
      "Nothing scanned yet");
  const std::string r = env.path("scan");
  write_file(r + "/proj/package.json", 5);
  write_file(r + "/proj/package-lock.json", 5);
  write_file(r + "/proj/node_modules/lib/index.js", 4096);
  write_file(r + "/proj/src/main.js", 20);
  write_file(r + "/big.iso", 5000);
  write_file(r + "/.Trash-0/files/x", 3);
  auto st = scan_into(app, r);
  ASSERT_TRUE(st);
  auto id = [&](const std::string& rel) { return id_of(*st, r + "/" + rel); };
  const auto nm = id("proj/node_modules"), js = id("proj/node_modules/lib/index.js");
  const auto proj = id("proj"), iso = id("big.iso"), trash = id(".Trash-0");
  kv::register_all_commands();
  // Replaces the source of suggestions with one fixed hit, the node_modules folder, so the plan
  // does not depend on the real search. The former source is returned and kept, to be put back
  // further down.
  auto cached_suggestions = kv::set_plan_suggestions([nm](kv::AppState&) {
    return std::vector<kv::remove::RuleHits>{{{nm}, "node-modules"}};
  });
  // A real process that stays alive for up to a minute, so that the plan has a running program to
  // name in closeApps.
  Child node({"node", "-e", "setTimeout(() => {}, 60000)"});
  for (int i = 0; i < 100; ++i) {  // until the child is node, not the forked copy of the test
    // The error code turns a failed read into "not yet" where an exception would end the test.
    // After 100 rounds of 20 ms the test goes on either way.
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(node.pid()) + "/exe", ec).filename() == "node")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  env.set("KORVANTEL_TEST_HOOKS", "1");
  // Sets the trash facts by hand; the second number comes back as the capacity below.
  env.set("KORVANTEL_TEST_BIN", "0, 5000");
  auto p = call(app, "plan_delete",
                {{"ids", {trash, js, nm, js, 99999}}, {"generation", kvtest::generation(app)}});
  ASSERT_TRUE(p.ok) << p.error;
  std::vector<std::string> keys;
  for (auto it = p.value.begin(); it != p.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ids", "total", "rows", "blocked", "drive", "bin",
                                            "tooBigForBin", "closeApps", "freed", "shared"}));
  // index.js is given twice and lies inside node_modules, so only the folder remains, with the
  // file's 4096 bytes as the total.
  EXPECT_EQ(p.value["ids"], json({nm}));
  EXPECT_EQ(p.value["total"], 4096);
  EXPECT_EQ(p.value["rows"].size(), 1u);
  EXPECT_EQ(p.value["rows"][0]["id"], nm);
  // An id beyond the tree is reported, not dropped.
  EXPECT_EQ(p.value["blocked"].dump(), json::array({{{"id", 99999},
                                                     {"path", ""},
                                                     {"reason", "Item 99999 does not exist"},
                                                     {"warnOnly", false}},
                                                    {{"id", trash},
                                                     {"path", r + "/.Trash-0"},
                                                     {"reason", kv::translate("block.bin")},
                                                     {"warnOnly", false}}})
                                           .dump());
  EXPECT_EQ(p.value["drive"], kv::remove::drive_root_form(r));
  EXPECT_EQ(p.value["bin"]["capacity"], 5000);
  // 4096 bytes fit in a trash of 5000.
  EXPECT_EQ(p.value["tooBigForBin"], json::array());
  EXPECT_EQ(p.value["closeApps"], json({"Node.js"}));
  // The freed bytes come once the accounting of the same selection is ready.
  poll_honest(app, {nm});
  auto ready = call(app, "plan_delete", {{"ids", {nm}}, {"generation", kvtest::generation(app)}});
  EXPECT_EQ(ready.value["freed"], 4096);
  EXPECT_EQ(ready.value["shared"], 0);

  // A folder that holds a match is not one; an item above the capacity goes in tooBigForBin.
  env.set("KORVANTEL_TEST_BIN", "0, 4999");
  // proj holds 5 + 5 + 4096 + 20 = 4126 bytes and fits, while big.iso with 5000 is one byte above
  // the capacity of 4999.
  auto q =
      call(app, "plan_delete", {{"ids", {proj, iso}}, {"generation", kvtest::generation(app)}});
  EXPECT_EQ(q.value["closeApps"], json::array());
  EXPECT_EQ(q.value["tooBigForBin"], json({iso}));

  // A node removed between the two looks at the tree (here when the really-freed step takes
  // its lock): gone from ids and total, while the drive worked out from it stays.
  kv::set_lock_hook([&](const char* label) {
    // The hook is told which lock is being taken; acting on this one label puts the removal at a
    // fixed point of the command.
    if (std::string_view(label) != "basket_honest") return;
    // Removing a node changes the tree, so the hook takes the tree's mutex as other writers do.
    std::lock_guard lk(st->mutex);
    kv::remove_subtree(st->tree, iso);
  });
  auto slow =
      call(app, "plan_delete", {{"ids", {iso, proj}}, {"generation", kvtest::generation(app)}});
  // The hook refers to local variables and must not fire for the later commands, so it is cleared
  // at once.
  kv::set_lock_hook({});
  EXPECT_EQ(slow.value["ids"], json({proj}));
  // The 4126 bytes of proj alone; the 5000 of big.iso left with its node.
  EXPECT_EQ(slow.value["total"], 4126);
  EXPECT_EQ(slow.value["rows"].size(), 1u);
  EXPECT_EQ(slow.value["drive"], kv::remove::drive_root_form(r));

  // Everything blocked: no drive, the empty trash facts.
  auto none = call(app, "plan_delete", {{"ids", {trash}}, {"generation", kvtest::generation(app)}});
  // With nothing left to delete there is no item to work the drive out from.
  EXPECT_EQ(none.value["drive"], "");
  EXPECT_EQ(none.value["bin"].dump(), R"({"items":0,"bytes":0,"capacity":null,"disabled":false})");
  EXPECT_EQ(none.value["ids"], json::array());
  // Puts the former source back, so that the next plan uses the real search.
  kv::set_plan_suggestions(std::move(cached_suggestions));

  // The same through the cached suggestions of the tree itself.
  auto real = call(app, "plan_delete", {{"ids", {js}}, {"generation", kvtest::generation(app)}});
  ASSERT_TRUE(real.ok) << real.error;
  // The selected file lies below the matched folder, and that is enough to name the program; proj,
  // which lies above it, was not.
  EXPECT_EQ(real.value["closeApps"], json({"Node.js"}));
}

TEST(BasketCommands, SaveRestoreAndSummary) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "basket_restore", json::object()).error, "Nothing scanned yet");
  const std::string r = env.path("scan");
  write_file(r + "/A.txt", 1);
  write_file(r + "/a.txt", 2);
  write_file(r + "/caf\xC3\xA9/x.bin", 30);
  write_file(r + "/keep/k", 4);
  auto st = scan_into(app, r);
  ASSERT_TRUE(st);
  auto id = [&](const std::string& rel) { return id_of(*st, r + "/" + rel); };
  const auto upper = id("A.txt"), cafe = id("caf\xC3\xA9"), kept = id("keep/k");
  // The basket file's path is worked out from the basket folder and the scanned root, so a rescan
  // of the same root finds the same file.
  const std::string file = kv::remove::basket_file_path(kv::remove::basket_dir(), r);
  // An id beyond the tree fails the save, which then writes nothing.
  EXPECT_EQ(
      call(app, "basket_save", {{"ids", {upper, 99999}}, {"generation", kvtest::generation(app)}})
          .error,
      "Item 99999 does not exist");
  // The valid id in the same call must not be saved alone.
  EXPECT_FALSE(fs::exists(file));
  auto saved = call(app, "basket_save",
                    {{"ids", {upper, cafe, kept}}, {"generation", kvtest::generation(app)}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file holds full paths in the order the ids were given. Node ids would mean nothing after
  // the next scan.
  EXPECT_NE(
      text.find("\"paths\":[\"" + r + "/A.txt\",\"" + r + "/caf\xC3\xA9\",\"" + r + "/keep/k\"]"),
      std::string::npos)
      << text;

  // A new scan of the same root: the same items come back, the kept one is counted.
  ASSERT_TRUE(call(app, "set_tag_path", {{"path", r + "/keep"}, {"kind", 1}}).ok);
  // The file goes first, because fs::remove takes a folder only when it is empty.
  fs::remove(r + "/caf\xC3\xA9/x.bin");
  fs::remove(r + "/caf\xC3\xA9");
  auto st2 = scan_into(app, r);
  auto back = call(app, "basket_restore", json::object());
  ASSERT_TRUE(back.ok) << back.error;
  // Of the three saved items A.txt is found, the deleted folder is missing, and keep/k counts as
  // kept through the tag on the folder above it.
  EXPECT_EQ(back.value.dump(),
            json({{"ids", {id_of(*st2, r + "/A.txt")}}, {"missing", 1}, {"kept", 1}}).dump());

  // The summary keeps the top-level items only.
  auto folder = id_of(*st2, r + "/keep"), inner = id_of(*st2, r + "/keep/k");
  // keep/k is given twice and lies inside keep, so one row remains and its 4 bytes are counted
  // once.
  auto sum = call(app, "basket_summary", {{"ids", {inner, folder, inner}}});
  EXPECT_EQ(sum.value["ids"], json({folder}));
  EXPECT_EQ(sum.value["total"], 4);
  EXPECT_EQ(sum.value["rows"].size(), 1u);

  // Saving nothing removes the file.
  ASSERT_TRUE(
      call(app, "basket_save", {{"ids", json::array()}, {"generation", kvtest::generation(app)}})
          .ok);
  EXPECT_FALSE(fs::exists(file));
  // With no basket file there is simply nothing to restore, which is not an error.
  EXPECT_EQ(call(app, "basket_restore", json::object()).value.dump(),
            R"({"ids":[],"missing":0,"kept":0})");

  // A folder that cannot be made fails the save with the catalogue text.
  fs::remove_all(env.path("kvdata/basket"));
  // A plain file now stands where the folder should be, so making the folder fails for any
  // account, even one that ignores permissions.
  write_file(env.path("kvdata/basket"), 1);
  auto bad = call(app, "basket_save", {{"ids", {folder}}, {"generation", kvtest::generation(app)}});
  // rfind from position 0 tests for a beginning. The system's own error text is filled in as
  // empty, so only the catalogue's words have to match.
  EXPECT_EQ(bad.error.rfind(kv::translate("err.saveBasket", {{"e", ""}}), 0), 0u) << bad.error;
}

TEST(HistoryRestoreCommand, ReadsTheIdAndAnswersTheMessage) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "history_restore", {{"id", 7}}).error, kv::translate("hist.notFound"));
  // A negative id fails the call.
  EXPECT_FALSE(call(app, "history_restore", {{"id", -1}}).ok);
  const std::string p = env.path("scan/x");
  write_file(p, 3);
  // The file really goes to the trash, and the record is then written by hand with the same path,
  // by which the restore has to find it.
  ASSERT_TRUE(kv::os::trash_put(p));
  auto id = kv::history::append_history(
      kv::history::new_history_entry("recycle", {{p, 3, true}}, 3, {}, "n", kv::unix_now()));
  auto r = call(app, "history_restore", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_string());
  EXPECT_TRUE(fs::exists(p));
}

namespace {

// Collects what the app sends to the page. The mutex is needed because one test reads the events
// on a second thread while the run is still sending them.
struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> got;  // name, payload text
  void attach(kv::AppState& app) {
    // The callback keeps a pointer to this object, so the object has to live for as long as the
    // app sends events.
    app.host.emit = [this](std::string_view name, const json& payload) {
      std::lock_guard g(m);
      got.emplace_back(std::string(name), payload.dump());
    };
  }
  // Returns copies in the order of arrival, so the caller can read them without the lock.
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (auto& [n, p] : got)
      if (n == name) out.push_back(p);
    return out;
  }
};

}  // namespace

TEST(DeleteCommands, RunEventsAndStop) {
  kvtest::TempEnv env;
  kv::AppState app;
  Events ev;
  ev.attach(app);
  EXPECT_EQ(
      call(app, "delete_items",
           {{"ids", json::array()}, {"permanent", true}, {"generation", kvtest::generation(app)}})
          .error,
      "Nothing scanned yet");
  // The choice between deleting for good and the trash has no default: a call without `permanent`
  // fails.
  EXPECT_FALSE(
      call(app, "delete_items", {{"ids", json::array()}, {"generation", kvtest::generation(app)}})
          .ok);
  const std::string r = env.path("projects/scan");
  write_file(r + "/d/a", 10);
  write_file(r + "/d/b", 20);
  write_file(r + "/e", 5);
  write_file(r + "/f", 6);
  auto st = scan_into(app, r);
  const auto d = id_of(*st, r + "/d"), e = id_of(*st, r + "/e"), f = id_of(*st, r + "/f");

  // What a permanent run gives back is the blocks of its files.
  uint64_t blocks = 0;
  for (const char* rel : {"/d/a", "/d/b", "/e"}) {
    struct stat sb {};
    ASSERT_EQ(::lstat((r + rel).c_str(), &sb), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system is: a 10-byte
    // file in one block of 4096 reports 8, which gives 4096. It is read before the run, since the
    // files are gone afterwards.
    blocks += static_cast<uint64_t>(sb.st_blocks) * 512;
  }
  auto res = call(app, "delete_items",
                  {{"ids", {d, e}}, {"permanent", true}, {"generation", kvtest::generation(app)}});
  ASSERT_TRUE(res.ok) << res.error;
  std::vector<std::string> keys;
  for (auto it = res.value.begin(); it != res.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"permanent", "done", "bytes", "failed", "stopped",
                                            "stoppedBytes", "partial", "freeBefore", "freeAfter",
                                            "freedEstimate", "drive", "bin"}));
  EXPECT_EQ(res.value["done"], 2);
  // The sizes 10 + 20 + 5. The estimate on the next line counts blocks and is usually larger for
  // such small files.
  EXPECT_EQ(res.value["bytes"], 35);
  EXPECT_EQ(res.value["freedEstimate"], blocks);
  EXPECT_TRUE(res.value["freeBefore"].is_number());
  EXPECT_EQ(res.value["drive"], kv::remove::drive_root_form(r));
  EXPECT_FALSE(fs::exists(r + "/d"));
  // The events carry their keys in byte order; the last one is the run's end.
  auto progress = ev.of("delete-progress");
  ASSERT_GE(progress.size(), 3u);
  // kv::json keeps the keys in the order of the text, without which the sort check below would
  // prove nothing.
  json last = json::parse(progress.back());
  std::vector<std::string> ekeys;
  for (auto it = last.begin(); it != last.end(); ++it) ekeys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(ekeys.begin(), ekeys.end())) << progress.back();
  EXPECT_EQ(ekeys.size(), 16u);
  EXPECT_EQ(last["done"], 2);
  EXPECT_EQ(last["doneBytes"], 35);
  // Files are counted here, while `done` counts the selected items: the folder d holds two of the
  // three files.
  EXPECT_EQ(last["totalFiles"], 3);
  // The listing no longer shows what went.
  auto kids = call(app, "children",
                   {{"id", 0}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 10}});
  ASSERT_TRUE(kids.ok) << kids.error;
  // The quotes make the search match a whole value or key e and not any word with that letter in
  // it.
  EXPECT_EQ(kids.value.dump().find("\"e\""), std::string::npos) << kids.value.dump();
  auto hist = kv::history::load_history(kv::history::history_path());
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].kind, "delete");

  // Stop: answers null and says so to the page; the next run clears the flag.
  auto stop = call(app, "cancel_delete", json::object());
  EXPECT_TRUE(stop.ok && stop.value.is_null());
  EXPECT_EQ(ev.of("delete-stopping"), std::vector<std::string>{"true"});
  auto next = call(app, "delete_items",
                   {{"ids", {f}}, {"permanent", false}, {"generation", kvtest::generation(app)}});
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.value["done"], 1);
  // A file in the trash still takes up its space, so a trash run reports no free space before it
  // and an estimate of 0.
  EXPECT_TRUE(next.value["freeBefore"].is_null());
  EXPECT_EQ(next.value["freedEstimate"], 0);
  // The newest record comes first, ahead of that of the permanent run.
  EXPECT_EQ(kv::history::load_history(kv::history::history_path())[0].kind, "recycle");
}

// Stop pressed while a slowed trash run is in hand: the item in hand finishes, the rest stop,
// and a new plan of the stopped ids finds them all still there.
TEST(DeleteCommands, StopDuringASlowTrashRun) {
  kvtest::TempEnv env;
  kv::AppState app;
  const std::string r = env.path("projects/scan");
  for (const char* d : {"d1", "d2", "d3"}) write_file(r + "/" + d + "/f", 4);
  auto st = scan_into(app, r);
  std::vector<kv::NodeId> ids;
  for (const char* d : {"d1", "d2", "d3"}) ids.push_back(id_of(*st, r + "/" + d));
  env.set("KORVANTEL_TEST_HOOKS", "1");
  env.set("KORVANTEL_TEST_FAKE_RECYCLE", env.path("fake-trash"));
  // The delay stretches the run, so that the stopper, which looks every 2 ms, can press stop
  // before the third item starts.
  env.set("KORVANTEL_TEST_FAKE_RECYCLE_MS", "400");
  Events ev;
  ev.attach(app);
  std::thread stopper([&] {  // once the first item has started
    // Gives up waiting after 2000 rounds and presses stop anyway, so the thread always ends and
    // can be joined.
    for (int i = 0; i < 2000 && ev.of("delete-progress").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    call(app, "cancel_delete", json::object());
  });
  auto res = call(app, "delete_items",
                  {{"ids", ids}, {"permanent", false}, {"generation", kvtest::generation(app)}});
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  stopper.join();
  ASSERT_TRUE(res.ok) << res.error;
  // Where the stop lands depends on the machine's speed; what stopped is the tail of the run.
  const auto done = res.value["done"].get<size_t>();
  const json stopped = res.value["stopped"];
  ASSERT_LT(done, 3u);
  ASSERT_EQ(done + stopped.size(), 3u);
  // Items are worked through in the order given. With one done, the stopped ones are d2 and d3,
  // and stoppedBytes is 4 * 2 = 8.
  EXPECT_EQ(stopped, json(std::vector<kv::NodeId>(ids.begin() + done, ids.end())));
  EXPECT_EQ(res.value["stoppedBytes"], 4 * stopped.size());
  // Index 0 is d1, so the folders below `done` are gone and the others are still on the disk.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fs::exists(r + "/d" + std::to_string(i + 1)), i >= done);
  auto again =
      call(app, "plan_delete", {{"ids", stopped}, {"generation", kvtest::generation(app)}});
  EXPECT_EQ(again.value["ids"], stopped);
  // A run that was stopped before its first item was done writes no record.
  EXPECT_EQ(kv::history::load_history(kv::history::history_path()).size(), done ? 1u : 0u);
  // Nothing went in that case, so the map would rightly still show the first folder.
  if (done == 0) return;
  // The map drew no rectangle for what went.
  auto map = call(app, "treemap", {{"id", 0}, {"width", 100.0}, {"height", 100.0}});
  ASSERT_TRUE(map.ok) << map.error;
  // The reply is binary: a header of 8 bytes that starts with the number of rectangles, then 48
  // bytes for each.
  ASSERT_GE(map.bytes.size(), 8u);
  uint32_t n = 0;
  std::memcpy(&n, map.bytes.data(), 4);
  // Checked before the loop, which reads up to the last record the count promises.
  ASSERT_GE(map.bytes.size(), 8u + 48u * n);
  std::set<kv::NodeId> drawn;
  for (uint32_t i = 0; i < n; ++i) {
    kv::NodeId node = 0;
    // The node id is 16 bytes into its record, so that of record 2 is at 8 + 96 + 16 = 120. memcpy
    // works at any alignment of the buffer.
    std::memcpy(&node, map.bytes.data() + 8 + 48 * i + 16, 4);
    drawn.insert(node);
  }
  // At least one item was done and fewer than three, so the first is certainly gone and the last
  // certainly still there.
  EXPECT_FALSE(drawn.count(ids[0]));
  EXPECT_TRUE(drawn.count(ids[2]));
}

namespace {

// Content that tells each file apart: its own name's bytes, repeated to the size.
std::string content_of(const std::string& name, size_t size) {
  // The separator makes each round add at least one byte, so the loop ends even for an empty name.
  // The last repeat is cut: "ab" at size 5 gives "ab|ab".
  std::string s;
  while (s.size() < size) s += name + "|";
  s.resize(size);
  return s;
}

// A file that cannot be opened reads as an empty string, which differs from the content any test
// here expects.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The node of these exact path bytes in the current index.
kv::NodeId exact_id(kv::ScanState& st, const std::string& path) {
  std::lock_guard lk(st.mutex);
  return kv::PathLookup(st.tree, kv::NameMatch::Exact).find(path).value_or(kv::kNoNode);
}

// Gives the raw bytes of the path and not its display form, in which look-alikes would compare as
// equal.
std::string exact_path(kv::ScanState& st, kv::NodeId id) {
  std::lock_guard lk(st.mutex);
  return kv::node_path_bytes(st.tree, id);
}

}  // namespace

// Names that read alike on screen: the basket, a rescan, the delete and the restore from the
// history act on the one file the user chose, every time, never on its look-alike.
TEST(IdentityKeys, TheChosenFileIsTheOneActedOn) {
  // Each case has two files of 1000 and 2000 bytes, and `chosen` names the one to act on. It is
  // the first in one case and the second in the others, so code that takes the first match, or the
  // last, would fail.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, size_t>> files;  // relative path, size
    std::string chosen;
  } cases[] = {
      {"file names apart only in a Latin-1 byte",
       {{"caf\xe9", 1000}, {"caf\xe8", 2000}},
       "caf\xe9"},
      {"folder names apart only in a Latin-1 byte",
       {{"d\xe9/f", 1000}, {"d\xe8/f", 2000}},
       "d\xe8/f"},
      {"a UTF-8 name beside its Latin-1 look-alike",
       {{"caf\xc3\xa9", 1000}, {"caf\xe9", 2000}},
       "caf\xe9"},
      {"names apart only in letter case", {{"Notes.txt", 1000}, {"notes.txt", 2000}}, "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an environment of its own, so no basket, history or trash is carried over
    // from the one before.
    kvtest::TempEnv env;
    kv::AppState app;
    const std::string r = env.path("projects/names");
    for (auto& [rel, size] : c.files) {
      fs::create_directories(fs::path(r + "/" + rel).parent_path());
      std::ofstream(r + "/" + rel, std::ios::binary) << content_of(rel, size);
    }
    auto st = scan_into(app, r);
    ASSERT_TRUE(st);
    const kv::NodeId chosen = exact_id(*st, r + "/" + c.chosen);
    ASSERT_NE(chosen, kv::kNoNode);
    ASSERT_TRUE(
        call(app, "basket_save", {{"ids", {chosen}}, {"generation", kvtest::generation(app)}}).ok);

    // A new scan of the same root: the basket finds the same file again.
    st = scan_into(app, r);
    auto back = call(app, "basket_restore", json::object());
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.value["ids"].size(), 1u) << back.value.dump();
    EXPECT_EQ(back.value["missing"], 0);
    // This id belongs to the new tree. `chosen` came from the tree before it, so the check below
    // compares paths and not ids.
    const kv::NodeId again = back.value["ids"][0].get<kv::NodeId>();
    ASSERT_EQ(exact_path(*st, again), r + "/" + c.chosen);

    auto del =
        call(app, "delete_items",
             {{"ids", {again}}, {"permanent", false}, {"generation", kvtest::generation(app)}});
    ASSERT_TRUE(del.ok) << del.error;
    EXPECT_EQ(del.value["done"], 1) << del.value.dump();
    // The chosen name must be gone altogether, which is why its status is read without following a
    // link. The other file has to keep its full content.
    for (auto& [rel, size] : c.files) {
      if (rel == c.chosen)
        EXPECT_FALSE(fs::exists(fs::symlink_status(r + "/" + rel)));
      else
        EXPECT_EQ(read_all(r + "/" + rel), content_of(rel, size));
    }

    // The history's record puts back that file, with its own content.
    auto list = call(app, "history_list", json::object());
    ASSERT_TRUE(list.ok && !list.value.empty());
    // The record of the delete just made, which is the newest and so the first in the list.
    const uint64_t record = list.value[0]["id"].get<uint64_t>();
    auto restored = call(app, "history_restore", {{"id", record}});
    ASSERT_TRUE(restored.ok) << restored.error;
    // One item is restored, and the parts of the message for missing, existing and failed items
    // stay empty.
    EXPECT_EQ(restored.value.get<std::string>(),
              kv::translate("hist.restored",
                            {{"count", "1"}, {"missing", ""}, {"exists", ""}, {"failed", ""}}));
    for (auto& [rel, size] : c.files) EXPECT_EQ(read_all(r + "/" + rel), content_of(rel, size));
  }
}

// Files written before names kept their bytes hold only the display text: a text that two
// items read like is refused, never guessed; one that names a single item still finds it.
TEST(IdentityKeys, OlderFilesWithDisplayTextAlone) {
  kvtest::TempEnv env;
  kv::AppState app;
  const std::string r = env.path("projects/old");
  fs::create_directories(r + "/one");
  std::ofstream(r + "/caf\xe9", std::ios::binary) << content_of("a", 1000);
  // The second name that is shown as "caf" and U+FFFD. The file in one/ also has an odd byte, but
  // nothing beside it reads the same.
  std::ofstream(r + "/caf\xe8", std::ios::binary) << content_of("b", 2000);
  std::ofstream(r + "/one/x\xff", std::ios::binary) << content_of("c", 10);
  auto st = scan_into(app, r);
  ASSERT_TRUE(st);
  // These three bytes are U+FFFD in UTF-8, the sign shown in place of a byte that is not valid
  // UTF-8.
  const std::string shown = r + "/caf\xEF\xBF\xBD";
  // No basket has been saved here, so the folder for the hand-written file has to be made first.
  fs::create_directories(kv::remove::basket_dir());
  std::ofstream(kv::remove::basket_file_path(kv::remove::basket_dir(), r))
      << json({{"root", r}, {"paths", {shown, r + "/one/x\xEF\xBF\xBD"}}, {"saved_at", 1}}).dump();
  auto back = call(app, "basket_restore", json::object());
  ASSERT_TRUE(back.ok) << back.error;
  // The first text fits two files and is counted as missing; the second fits only x\xff and is
  // found.
  EXPECT_EQ(back.value["missing"], 1);
  ASSERT_EQ(back.value["ids"].size(), 1u);
  EXPECT_EQ(exact_path(*st, back.value["ids"][0].get<kv::NodeId>()), r + "/one/x\xff");

  // Both look-alikes in the trash and a record that names them by that text alone.
  ASSERT_TRUE(kv::os::trash_put(r + "/caf\xe9"));
  ASSERT_TRUE(kv::os::trash_put(r + "/caf\xe8"));
  const std::string hist = kv::history::history_path();
  fs::create_directories(fs::path(hist).parent_path());
  const uint64_t now = kv::unix_now();
  // Written by hand, so that the path holds the display text and nothing else. The size of 1000
  // fits only the first of the two files, and even that is not used to choose between them.
  std::ofstream(hist) << json({{"entries",
                                {{{"id", now * 1000},
                                  {"at", now},
                                  {"kind", "recycle"},
                                  {"items", {{{"path", shown}, {"size", 1000}, {"ok", true}}}},
                                  {"bytes", 1000},
                                  {"target", nullptr},
                                  {"note", ""},
                                  {"undone", nullptr}}}}})
                             .dump(2);
  auto answer = call(app, "history_restore", {{"id", now * 1000}});
  // The command succeeds although nothing came back; the one failure and its reason are told in
  // the message.
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value.get<std::string>(),
            kv::translate(
                "hist.restored",
                {{"count", "0"},
                 {"missing", ""},
                 {"exists", ""},
                 {"failed",
                  kv::translate("hist.restoredFailed",
                                {{"count", "1"}, {"reason", kv::translate("hist.why.unsure")}})}}));
  // Both files stay in the trash, and the record is not marked as undone.
  EXPECT_FALSE(fs::exists(r + "/caf\xe9"));
  EXPECT_FALSE(fs::exists(r + "/caf\xe8"));
  auto list = call(app, "history_list", json::object());
  EXPECT_TRUE(list.value[0]["undone"].is_null());
}
