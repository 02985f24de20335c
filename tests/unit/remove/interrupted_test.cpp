#include "core/remove/interrupted.h"
#include "core/frame/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "core/os/remove.h"
#include "core/os/trash.h"
#include "core/remove/restore.h"
#include "support/temp_env.h"

using namespace kv::remove;
namespace history = kv::history;
namespace fs = std::filesystem;

namespace {

void spit(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string deletion_date(time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A trash record with no item: what a kill between the record and the move leaves.
void orphan_record(const std::string& trash, const std::string& name, const std::string& path) {
  spit(trash + "/info/" + name + ".trashinfo",
       "[Trash Info]\nPath=" + kv::os::trash_path_encode(path) +
           "\nDeletionDate=" + deletion_date(time(nullptr)) + "\n");
}

// A record as a run leaves it when its process dies before finishing.
uint64_t open_record(const std::string& hist, const char* kind,
                     std::vector<history::HistoryItem> items, const std::string& root,
                     const std::string& owner) {
  history::HistoryEntry e = history::new_history_entry(
      kind, std::move(items), 0, {}, kv::translate("hist.runningNote"), kv::unix_now());
  e.root = root;
  e.started = e.at;
  e.running = owner;
  return history::append_history(e, hist);
}

}  // namespace

// The next start finds the records of killed runs, tells from the disk what they did, takes
// back the trash record the kill left without an item, and leaves a live run's record alone.
TEST(InterruptedRuns, CompletedFromWhatTheDiskShows) {
  kvtest::TempEnv env;
  const std::string hist = env.path("kvdata/history.json");
  const std::string root = env.path("scan");
  const std::string trash = env.path("data/Trash");
  for (auto* n : {"x1", "x2", "x3\xff", "y1", "y2", "z"}) spit(root + "/" + n, n);
  ASSERT_TRUE(kv::os::trash_put(root + "/x1"));
  ASSERT_TRUE(kv::os::trash_put(root + "/x2"));
  orphan_record(trash, "x3", root + "/x3\xff");
  orphan_record(trash, "foreign", env.path("not-ours"));  // another program's business
  fs::remove(root + "/y1");
  const std::string dead = "no-such-boot:1:1";
  const uint64_t bin = open_record(
      hist, "recycle",
      {{root + "/x1", 2, false}, {root + "/x2", 2, false}, {root + "/x3\xff", 3, false}}, root,
      dead);
  const uint64_t del =
      open_record(hist, "delete", {{root + "/y1", 2, false}, {root + "/y2", 2, false}}, root, dead);
  const uint64_t live =
      open_record(hist, "delete", {{root + "/z", 1, false}}, root, kv::os::run_owner_token());

  auto runs = recover_interrupted_now(hist, system_recovery_ops());
  ASSERT_EQ(runs.size(), 2u);
  const InterruptedRun& d = runs[0].id == del ? runs[0] : runs[1];
  const InterruptedRun& b = runs[0].id == bin ? runs[0] : runs[1];
  EXPECT_EQ(b.kind, "recycle");
  EXPECT_EQ(b.done, 2u);
  EXPECT_EQ(b.items, 3u);
  EXPECT_EQ(b.bytes, 4u);
  EXPECT_EQ(b.note, kv::translate("hist.interruptedBin", {{"done", "2"}, {"count", "3"}}));
  EXPECT_EQ(d.done, 1u);
  EXPECT_EQ(d.note, kv::translate("hist.interruptedDel", {{"done", "1"}, {"count", "2"}}));
  EXPECT_FALSE(fs::exists(trash + "/info/x3.trashinfo"));
  EXPECT_TRUE(fs::exists(trash + "/info/foreign.trashinfo"));
  for (const auto& e : history::load_history(hist)) {
    if (e.id == live) {
      EXPECT_TRUE(e.running) << "a live run's record is not touched";
      continue;
    }
    EXPECT_FALSE(e.running);
    EXPECT_TRUE(e.interrupted);
    EXPECT_EQ(e.note, e.id == bin ? b.note : d.note);
  }
  // Found once: the records are done now.
  EXPECT_TRUE(recover_interrupted_now(hist, system_recovery_ops()).empty());

  // The interrupted trash run is restorable like any other.
  auto back = history_restore(bin, hist);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(fs::exists(root + "/x1") && fs::exists(root + "/x2"));
}
