/*
 * Checks how move_plan_of turns a folder, an optional base folder and a view of the machine into a
 * move plan: where the folder may go, how long the copy takes and what forbids it. FakeDrives
 * holds the pretended machine as plain data, and its env() wraps that data in the callbacks the
 * planner asks. A test fills the data, plans, then may change one fact and plan again, so the
 * later expectations build on the earlier state. No real drive is read; the paths are only
 * strings.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/move/move_plan.h"
#include "support/temp_env.h"

using namespace kv::move;

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MiB = uint64_t{1} << 20;

// Drives are matched by their letter form, the mount path without a closing slash such as
// "/mnt/a", so the entries in free and not_ready must be written that way. The entries in existing
// are full paths compared whole.
struct FakeDrives {
  std::vector<kv::os::DriveEntry> drives;
  std::vector<std::pair<std::string, uint64_t>> free;  // by letter form
  std::set<std::string> existing;
  std::set<std::string> not_ready;
  std::set<std::string> read_only;

  // The callbacks keep a pointer to this object instead of a copy of its data, so it must outlive
  // the returned PlanEnv, and a change made afterwards shows in the next call.
  PlanEnv env() const {
    PlanEnv e;
    e.drives = [this] { return drives; };
    e.facts = [this](const std::string& root) {
      kv::VolumeInfo v;
      // Cuts the closing slash of a drive root to get the letter form: "/mnt/a/" becomes "/mnt/a",
      // while "/" alone stays as it is.
      std::string letter = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
      v.ready = !not_ready.count(letter);
      v.label = "L" + letter;
      for (const auto& [l, f] : free)
        if (l == letter) v.free = f;
      return v;
    };
    e.same_volume = [](const std::string& a, const std::string& b) {
      // True when b is a or lies below it; swapping the arguments changes the answer. The added
      // slash keeps "/mnt/a" from claiming "/mnt/ab".
      return b.starts_with(a + "/") || a == b;
    };
    e.writable = [this](const std::string& dir) {
      // A prefix is enough, so listing a drive also refuses the folders that would be created on
      // it.
      for (const auto& r : read_only)
        if (dir.starts_with(r)) return false;
      return true;
    };
    e.exists = [this](const std::string& p) { return existing.count(p) > 0; };
    e.drive_of = [this](const std::string& p) {
      // The longest matching mount wins, as with nested mounts: "/mnt/e/Archive" belongs to
      // "/mnt/e" even if "/mnt" were a drive too. A path below none of them falls to "/".
      std::string best = "/";
      for (const auto& d : drives)
        if (p.starts_with(d.letter + "/") && d.letter.size() > best.size()) best = d.letter;
      return best;
    };
    return e;
  }
};

kv::os::DriveEntry drive(const std::string& letter, const std::string& kind = "fixed") {
  return {letter + "/", letter, kind};
}

// A folder whose files take `alloc` bytes on disk (by default as many as they hold).
PlanNode folder(uint64_t size, std::optional<uint64_t> alloc = std::nullopt) {
  // The last two flags mark a folder and a link, as the blocked cases further down show by varying
  // them.
  return {"/home/ann/Photos", "Photos", size, alloc.value_or(size), 12, true, false};
}

TEST(MovePlan, OffersOtherFixedReadyDrivesMostFreeFirst) {
  kvtest::TempEnv env;
  FakeDrives d;
  d.drives = {drive("/home"),
              drive("/mnt/a"),
              drive("/mnt/b"),
              drive("/mnt/c"),
              drive("/media/usb", "removable"),
              drive("/mnt/net", "network"),
              drive("/mnt/slow")};
  const uint64_t size = 10 * GiB;
  // The test later changes the entry of /mnt/b by its index, so the order here matters. /mnt/slow
  // and /media/usb have the most room, which proves that they are dropped for their state and kind
  // and not for lack of space.
  d.free = {{"/mnt/a", 50 * GiB},
            {"/mnt/b", size + 64 * MiB},
            {"/mnt/c", 50 * GiB},
            {"/mnt/slow", 100 * GiB},
            {"/media/usb", 900 * GiB}};
  d.not_ready = {"/mnt/slow"};
  // The plain name and "(2)" are both taken on /mnt/a, so the planner has to go on to "(3)";
  // /mnt/c has neither and keeps the plain name.
  d.existing = {"/mnt/a/Korvantel moved folders/Photos",
                "/mnt/a/Korvantel moved folders/Photos (2)"};
  auto plan = move_plan_of(folder(size), std::nullopt, d.env());
  EXPECT_EQ(plan.path, "/home/ann/Photos");
  EXPECT_EQ(plan.eta_secs, 68u);  // 10 GiB at 150 MiB/s
  EXPECT_EQ(plan.blocked, std::nullopt);
  ASSERT_EQ(plan.targets.size(), 3u);
  // Equal free space keeps drive order; the source volume, other kinds and slow drives drop out.
  EXPECT_EQ(plan.targets[0].drive, "/mnt/a");
  EXPECT_EQ(plan.targets[0].dest, "/mnt/a/Korvantel moved folders/Photos (3)");
  EXPECT_EQ(plan.targets[0].label, "L/mnt/a");
  EXPECT_EQ(plan.targets[1].drive, "/mnt/c");
  EXPECT_EQ(plan.targets[1].dest, "/mnt/c/Korvantel moved folders/Photos");
  EXPECT_EQ(plan.targets[2].drive, "/mnt/b");  // exactly size + 64 MiB free is enough
  EXPECT_TRUE(plan.targets[2].ok);

  // One byte below the limit. The drive stays in the list with a reason instead of vanishing, and
  // the need is 10 GiB + 64 MiB = 10.0625 GiB, shown as 10.1.
  d.free[1].second -= 1;
  plan = move_plan_of(folder(size), std::nullopt, d.env());
  ASSERT_EQ(plan.targets.size(), 3u);
  EXPECT_FALSE(plan.targets[2].ok);
  EXPECT_EQ(plan.targets[2].reason, "Not enough space (needs 10.1 GB)");

  // The shortage on /mnt/b still holds here. /mnt/c keeps its second place, since refusal does not
  // change the order by free space.
  d.read_only = {"/mnt/c"};
  plan = move_plan_of(folder(size), std::nullopt, d.env());
  EXPECT_FALSE(plan.targets[1].ok);
  EXPECT_EQ(plan.targets[1].reason, "The folder for moved folders cannot be created on this drive");
}

TEST(MovePlan, MoveBaseNarrowsTheDrivesAndNamesTheFolder) {
  kvtest::TempEnv env;
  FakeDrives d;
  d.drives = {drive("/mnt/a"), drive("/mnt/e")};
  d.free = {{"/mnt/a", 5 * GiB}, {"/mnt/e", 5 * GiB}};
  // With a base folder given, only its own drive is offered and the folder goes straight into the
  // base, without the default parent folder.
  auto plan = move_plan_of(folder(MiB), std::string("/mnt/e/Archive"), d.env());
  ASSERT_EQ(plan.targets.size(), 1u);
  EXPECT_EQ(plan.targets[0].dest, "/mnt/e/Archive/Photos");
  // 1 MiB at 150 MiB/s rounds down to zero, so this pins the minimum of one second.
  EXPECT_EQ(plan.eta_secs, 1u);
  EXPECT_EQ(move_plan_of(folder(GiB), std::nullopt, d.env()).eta_secs, 6u);  // 6.8 rounded down
}

TEST(MovePlan, RoomAndTimeFollowTheSpaceOnDisk) {
  kvtest::TempEnv env;
  FakeDrives d;
  d.drives = {drive("/mnt/a")};
  d.free = {{"/mnt/a", 200 * 1000 * 1000}};
  // A 1 GiB virtual disk with 4 MiB written: the copy keeps its holes, so 200 MB is room enough.
  auto plan = move_plan_of(folder(GiB, 4 * MiB), std::nullopt, d.env());
  ASSERT_EQ(plan.targets.size(), 1u);
  EXPECT_TRUE(plan.targets[0].ok) << plan.targets[0].reason.value_or("");
  EXPECT_EQ(plan.eta_secs, 1u);
  EXPECT_EQ(plan.size, GiB);
  EXPECT_EQ(plan.alloc, 4 * MiB);
  // Now 512 MiB + 64 MiB = 576 MiB must fit into about 191 MiB. The need is 0.5625 GiB, shown as
  // 0.6; counting the full size would have given 1.1.
  plan = move_plan_of(folder(GiB, 512 * MiB), std::nullopt, d.env());
  EXPECT_EQ(plan.targets[0].reason, "Not enough space (needs 0.6 GB)");
}

TEST(MovePlan, BlockedReasonsStillListTargets) {
  kvtest::TempEnv env;
  FakeDrives d;
  d.drives = {drive("/mnt/a")};
  d.free = {{"/mnt/a", 5 * GiB}};
  struct Case {
    PlanNode node;
    std::string blocked;
  };
  const std::vector<Case> cases = {
      {{"/home/ann/a.txt", "a.txt", 1, 1, 0, false, false}, "Only folders can be moved."},
      {{"/home/ann/Moved", "Moved", 0, 0, 0, true, true},
       "This folder is already a link (it was moved before); use \"Move back\" to undo."},
      {{"/usr", "usr", 0, 0, 0, true, false}, "(system or program folders cannot be moved)"},
  };
  for (const auto& c : cases) {
    auto plan = move_plan_of(c.node, std::nullopt, d.env());
    ASSERT_TRUE(plan.blocked) << c.node.path;
    // Searches for a part of the message, so a case may quote just the piece that tells its reason
    // from the others.
    EXPECT_NE(plan.blocked->find(c.blocked), std::string::npos) << *plan.blocked;
    EXPECT_EQ(plan.targets.size(), 1u);
    EXPECT_EQ(plan.eta_secs, 1u);
  }
}

}  // namespace
