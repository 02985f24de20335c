/*
 * Runs the move commands against real folders, with a second file system mounted where a move has
 * to succeed. Those tests move a folder by calling move_thread_main on the test's own thread, then
 * ask for the way back through the commands and poll move_status until the job ends. The outcome
 * is checked in the status reply, the history file, the disk and, in some tests, the scanned tree.
 * The tree is read under the mutex of its ScanState, and the commands that take a node id also
 * take the generation of the index it came from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/state.h"
#include "core/history/history.h"
#include "core/index/tree_ops.h"
#include "core/move/move_job.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"
#include "unit/move/move_support.h"

namespace {

using kv::json;
namespace fs = std::filesystem;

// Scans the folder and makes the result the app's current index. The walk is finished before
// index_mutex is taken, so the lock covers only the swap. Returns null when no scan state can be
// made for the root.
std::shared_ptr<kv::ScanState> scan_into(kv::AppState& app, const std::string& root) {
  auto st = kv::new_scan_state(root);
  if (!st) return nullptr;
  kv::walk_tree(*st, {});
  std::lock_guard lk(app.index_mutex);
  app.index = *st;
  // fetch_add returns the old value, so one is added to match the counter: a counter at 4 becomes
  // 5 and the index gets generation 5. Index and generation change under one lock, so a reader
  // holding it sees a matching pair.
  app.index_generation = app.generation_counter.fetch_add(1) + 1;
  return *st;
}

// Finds a node by the exact bytes of its path, because some tests use two names that are shown
// alike. Gives kNoNode when the path is not in the tree. It locks the mutex itself, so it is
// called with the mutex free.
kv::NodeId id_of(kv::ScanState& st, const std::string& path) {
  std::lock_guard lk(st.mutex);
  return kv::PathLookup(st.tree, kv::NameMatch::Exact).find(path).value_or(kv::kNoNode);
}

// Asks up to 600 times with 50 ms between, about 30 seconds, and returns the first status that is
// no longer running. A job that never ends gives a JSON null.
json wait_done(kv::AppState& app) {
  for (int i = 0; i < 600; ++i) {
    auto s = kvtest::call(app, "move_status");
    if (!s.value["running"].get<bool>()) return s.value;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST(MoveCommands, StatusAndRefusalsBeforeAnyMove) {
  kvtest::TempEnv env;
  kv::AppState app;
  auto s = kvtest::call(app, "move_status");
  ASSERT_TRUE(s.ok);
  // Comparing the text fixes the order of the keys as well as the idle values.
  EXPECT_EQ(s.value.dump(),
            R"({"running":false,"back":false,"stage":0,"doneBytes":0,"totalBytes":0,)"
            R"("doneFiles":0,"totalFiles":0,"result":null})");
  // Cancelling with no job is not an error.
  EXPECT_TRUE(kvtest::call(app, "move_cancel").value.is_null());
  EXPECT_EQ(kvtest::call(app, "move_plan", {{"id", 0}, {"generation", 0}}).error,
            "Nothing scanned yet");
  EXPECT_EQ(kvtest::call(app, "move_start", {{"id", 0}, {"drive", "/"}, {"generation", 0}}).error,
            "Nothing scanned yet");
  // The history command looks for its record even though nothing is scanned, so the answer is
  // about the record and not about the index.
  EXPECT_EQ(kvtest::call(app, "history_move_back", {{"id", 7}}).error, "This record was not found");

  fs::create_directories(env.path("home/Data"));
  auto st = scan_into(app, env.path("home"));
  // Read after the scan, because scan_into gives the index a new generation.
  const uint64_t gen = kvtest::generation(app);
  EXPECT_EQ(
      kvtest::call(app, "move_start", {{"id", 99999}, {"drive", "/"}, {"generation", gen}}).error,
      "Item 99999 does not exist");
  // A drive the plan would not offer (here the folder's own) is refused before anything runs.
  auto own = kvtest::call(
      app, "move_start",
      {{"id", id_of(*st, env.path("home/Data"))}, {"drive", "/"}, {"generation", gen}});
  EXPECT_EQ(own.error, "\"/\" is not a drive this folder can be moved to.");
  // A refused start must not leave a job behind that counts as running.
  EXPECT_FALSE(kvtest::call(app, "move_status").value["running"].get<bool>());
}

TEST(MoveCommands, MoveBackFromTheHistoryUpdatesIndexAndHistory) {
  kvtest::TempEnv env;
  // A tmpfs is a file system of its own, so the move has to copy the data across and cannot be a
  // plain rename.
  kvtest::Tmpfs far(env.path("far"), "128m");
  ASSERT_TRUE(far.ok()) << far.why();
  kv::AppState app;
  std::string src = env.path("home/Data");
  fs::create_directories(src + "/sub");
  kvtest::write_file(src + "/sub/a.txt", "aaaa");
  kvtest::write_file(src + "/b.txt", "bb");
  auto st = scan_into(app, env.path("home"));
  kv::NodeId node = id_of(*st, src);

  kv::move::MoveJob job;
  // No command starts this job, so the test marks it as running itself. The call below returns
  // only when the move is over, and the result can be read at once.
  job.running = true;
  kv::move::move_thread_main(src, far.path() + "/Data", job, st);
  ASSERT_TRUE(job.result()->ok) << job.result()->message;
  {
    // The moved folder is now a link and counts for nothing. It held all 6 bytes under the root,
    // so the root drops to 0 as well.
    std::lock_guard lk(st->mutex);
    EXPECT_TRUE(st->tree.node(node).is_reparse());
    EXPECT_EQ(st->tree.node(node).size, 0u);
    EXPECT_EQ(st->tree.node(0).size, 0u);
  }
  auto entries = kv::history::load_history(kv::history::history_path());
  ASSERT_EQ(entries.size(), 1u);
  // Kept now because the newest record comes first: after the move back, entries[0] is another
  // record.
  uint64_t id = entries[0].id;

  // While another move runs, nothing else starts.
  auto busy = std::make_shared<kv::move::MoveJob>();
  // No thread works on this job; it only fills the app's move slot, so the refusals below do not
  // depend on timing.
  busy->running = true;
  ASSERT_TRUE(app.move.try_start(busy));
  EXPECT_EQ(kvtest::call(app, "history_move_back", {{"id", id}}).error,
            "Another move is still running");
  EXPECT_EQ(
      kvtest::call(app, "move_back_start", {{"id", node}, {"generation", kvtest::generation(app)}})
          .error,
      "Another move is still running");
  // Frees the slot, without which the next start would be refused too.
  busy->finish({});

  auto started = kvtest::call(app, "history_move_back", {{"id", id}});
  ASSERT_TRUE(started.ok) << started.error;
  json done = wait_done(app);
  EXPECT_TRUE(done["back"].get<bool>());
  EXPECT_EQ(done["stage"], 5);
  EXPECT_TRUE(done["result"]["ok"].get<bool>()) << done.dump();
  EXPECT_EQ(done["result"]["message"], "Moved back to the old place");
  // The 4 bytes of a.txt and the 2 of b.txt.
  EXPECT_EQ(done["result"]["bytes"], 6);
  EXPECT_EQ(done["result"]["drives"].size(), 2u);
  EXPECT_EQ(kvtest::sh("cat " + kvtest::quoted(src + "/sub/a.txt")), "aaaa");
  {
    std::lock_guard lk(st->mutex);
    // The same node id is a plain folder again, and its 6 bytes are back in its own size and in
    // the root's.
    EXPECT_FALSE(st->tree.node(node).is_reparse());
    EXPECT_EQ(st->tree.node(node).size, 6u);
    EXPECT_EQ(st->tree.node(0).size, 6u);
  }
  entries = kv::history::load_history(kv::history::history_path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "move-back");
  // A record can be used once: the move back has marked it as undone.
  EXPECT_EQ(kvtest::call(app, "history_move_back", {{"id", id}}).error,
            "This one cannot be moved back");
}

TEST(MoveCommands, NamesThatDifferOnlyInBytesThatAreNotUtf8MoveBackTheRightFolder) {
  kvtest::TempEnv env;
  kvtest::Tmpfs far(env.path("far"), "128m");
  ASSERT_TRUE(far.ok()) << far.why();
  kv::AppState app;
  // Latin-1 "café" and "cafè": both show as "caf\uFFFD".
  const std::string e9 = env.path("home/caf\xe9"), e8 = env.path("home/caf\xe8");
  // The texts are 5 and 13 bytes long, so picking the wrong folder would show in the size as well
  // as in the content.
  for (const auto& [dir, text] : {std::pair{e9, "acute"}, std::pair{e8, "grave, longer"}}) {
    fs::create_directories(dir);
    kvtest::write_file(dir + "/f", text);
  }
  auto st = scan_into(app, env.path("home"));
  kv::NodeId home = id_of(*st, env.path("home")), node = id_of(*st, e9), other = id_of(*st, e8);
  const std::string dst = far.path() + "/caf\xe9";
  kv::move::MoveJob job;
  job.running = true;
  kv::move::move_thread_main(e9, dst, job, st);
  ASSERT_TRUE(job.result()->ok) << job.result()->message;
  ASSERT_EQ(job.result()->touched.size(), 2u);
  // The first touched place is the folder that held the moved one, and it has a node in the index.
  EXPECT_EQ(job.result()->touched[0].id, home);
  EXPECT_EQ(job.result()->touched[1].id, std::nullopt);  // the far drive is outside the index
  {
    std::lock_guard lk(st->mutex);
    EXPECT_TRUE(st->tree.node(node).is_reparse());
    EXPECT_FALSE(st->tree.node(other).is_reparse());
  }
  // The confirmation names both places and the size moved.
  auto plan =
      kvtest::call(app, "move_back_plan", {{"id", node}, {"generation", kvtest::generation(app)}});
  ASSERT_TRUE(plan.ok) << plan.error;
  // JSON text has to be UTF-8, so the odd byte of each path appears as U+FFFD here. The 5 bytes
  // are those of "acute".
  EXPECT_EQ(
      plan.value.dump(),
      json({{"link", env.path("home/caf\uFFFD")}, {"far", far.path() + "/caf\uFFFD"}, {"bytes", 5}})
          .dump());

  auto entries = kv::history::load_history(kv::history::history_path());
  ASSERT_EQ(entries.size(), 1u);
  // The record keeps the raw byte, which is what lets the move back tell the two folders apart.
  EXPECT_EQ(entries[0].items[0].path, e9);
  auto started = kvtest::call(app, "history_move_back", {{"id", entries[0].id}});
  ASSERT_TRUE(started.ok) << started.error;
  json done = wait_done(app);
  EXPECT_TRUE(done["result"]["ok"].get<bool>()) << done.dump();
  EXPECT_EQ(kvtest::sh("cat " + kvtest::quoted(e9 + "/f")), "acute");
  EXPECT_EQ(kvtest::sh("cat " + kvtest::quoted(e8 + "/f")), "grave, longer");
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(done["result"]["touched"][0]["id"], home);
  entries = kv::history::load_history(kv::history::history_path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].items[0].path, e9);
  // The newest record is the move back; the one behind it is the first move, now marked as undone.
  EXPECT_TRUE(entries[1].undone.has_value());
}

TEST(MoveCommands, DisplayOnlyRecordMovesBackOnlyANameNothingElseReadsLike) {
  const std::string alike =
      "Another item in the old place has a name that reads the same, and the record of this move "
      "does not tell which one it was, so nothing was moved back.";
  // Both rounds use the same record; only the presence of the look-alike folder decides whether it
  // may be acted on.
  for (bool sibling : {false, true}) {
    SCOPED_TRACE(sibling ? "a sibling reads the same" : "the only name that reads so");
    kvtest::TempEnv env;
    kvtest::Tmpfs far(env.path("far"), "128m");
    ASSERT_TRUE(far.ok()) << far.why();
    kv::AppState app;
    const std::string e9 = env.path("home/caf\xe9"), e8 = env.path("home/caf\xe8");
    fs::create_directories(e9);
    kvtest::write_file(e9 + "/f", "acute");
    if (sibling) {
      fs::create_directories(e8);
      kvtest::write_file(e8 + "/f", "grave");
    }
    kv::move::MoveJob job;
    job.running = true;
    // Nothing has been scanned yet, so there is no index for the move to update and null is
    // passed.
    kv::move::move_thread_main(e9, far.path() + "/caf\xe9", job, nullptr);
    ASSERT_TRUE(job.result()->ok) << job.result()->message;
    // The record as an earlier version wrote it: the display form of both places alone.
    kvtest::write_file(kv::history::history_path(),
                       R"({"entries": [{"id": 7, "at": 1, "kind": "move", "items": [{"path": ")" +
                           env.path("home/caf\uFFFD") + R"(", "size": 5, "ok": true}], )" +
                           R"("bytes": 5, "target": ")" + far.path() + "/caf\uFFFD" +
                           R"(", "note": "", "undone": null}]})");
    // By now the record of the real move has been overwritten by the one with id 7. The scan comes
    // after the move, so the tree holds the link and not the folder.
    auto st = scan_into(app, env.path("home"));
    auto from_history = kvtest::call(app, "history_move_back", {{"id", 7}});
    if (sibling) {
      EXPECT_EQ(from_history.error, alike);
      // Nor from the item itself, although its link is the one that move made.
      ASSERT_TRUE(kvtest::call(app, "move_back_start",
                               {{"id", id_of(*st, e9)}, {"generation", kvtest::generation(app)}})
                      .ok);
      // Here the start is accepted and the refusal comes as the result of the job, unlike the
      // history command, which refuses at once.
      json done = wait_done(app);
      EXPECT_EQ(done["result"]["message"], alike) << done.dump();
      EXPECT_TRUE(fs::is_symlink(e9));
      EXPECT_EQ(kvtest::sh("cat " + kvtest::quoted(e8 + "/f")), "grave");
      // A refused move back leaves the record open.
      EXPECT_FALSE(kv::history::load_history(kv::history::history_path())[0].undone);
    } else {
      ASSERT_TRUE(from_history.ok) << from_history.error;
      json done = wait_done(app);
      EXPECT_TRUE(done["result"]["ok"].get<bool>()) << done.dump();
      // The link has given way to the real folder.
      EXPECT_FALSE(fs::is_symlink(e9));
      EXPECT_EQ(kvtest::sh("cat " + kvtest::quoted(e9 + "/f")), "acute");
      auto entries = kv::history::load_history(kv::history::history_path());
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_TRUE(entries[1].undone.has_value());
    }
  }
}

TEST(MoveCommands, MovedFolderOnAnAbsentDriveKeepsItsLinkAndSaysItIsGone) {
  kvtest::TempEnv env;
  // A Volume can be detached, which this test needs to take the drive away after the move.
  kvtest::Volume far(env.path("store"), env.path("far"), "128m");
  ASSERT_TRUE(far.ok()) << far.why();
  kv::AppState app;
  std::string src = env.path("home/Data");
  fs::create_directories(src);
  kvtest::write_file(src + "/f", "f");
  const std::string dst = far.path() + "/Data";
  kv::move::MoveJob job;
  job.running = true;
  kv::move::move_thread_main(src, dst, job, nullptr);
  ASSERT_TRUE(job.result()->ok) << job.result()->message;
  // Detached before the scan, so the index meets a link whose target is already gone.
  far.detach();
  auto st = scan_into(app, env.path("home"));
  kv::NodeId node = id_of(*st, src);
  auto rows =
      kvtest::call(app, "children",
                   {{"id", 0}, {"sort", "name"}, {"desc", false}, {"offset", 0}, {"limit", 10}});
  ASSERT_TRUE(rows.ok) << rows.error;
  ASSERT_EQ(rows.value["rows"].size(), 1u) << rows.value.dump();
  // The target is read from the link itself, so it is known even when nothing is there.
  EXPECT_EQ(rows.value["rows"][0]["linkTarget"], dst);
  auto info = kvtest::call(app, "node_info", {{"id", node}});
  EXPECT_EQ(info.value["linkTarget"], dst) << info.value.dump();
  // The command only starts the job; that the folder is missing is found by the job and told in
  // its result.
  ASSERT_TRUE(
      kvtest::call(app, "move_back_start", {{"id", node}, {"generation", kvtest::generation(app)}})
          .ok);
  json done = wait_done(app);
  EXPECT_FALSE(done["result"]["ok"].get<bool>());
  EXPECT_EQ(done["result"]["message"], "The moved folder \"" + dst + "\" was not found.");
  // The link has to survive the failure, since it still leads to the folder once the drive is
  // mounted there again.
  EXPECT_TRUE(fs::is_symlink(src));
}

}  // namespace
