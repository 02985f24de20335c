/*
 * Checks where the data folder lies, how its contents are counted, and how a folder under the
 * former name is moved to the current one. The path tests set environment variables and compare
 * the resulting folders, while the migration tests build a small former folder on disk and run the
 * real move, with failures injected through Scripted where needed. A move takes an inventory,
 * renames, takes a second inventory and compares the two, and the tests then look at the disk and
 * at data_dir() to see which folder is in use. Environment, current language and the move notice
 * are shared by the process, so the tests set what they depend on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/test_hooks.h"
#include "core/os/error.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since std::ofstream does not, and replaces the contents of an
// existing file.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class DataDir : public ::testing::Test {
 protected:
  // Several tests compare whole messages, so the language is fixed to English before each one.
  void SetUp() override { set_current_language(Language::En); }
  kvtest::TempEnv env;
};

// An empty variable counts as not set: with "" and "/b" the second one wins, and two empty ones
// give no override at all.
TEST_F(DataDir, OverrideTakesTheFirstNonEmptyVariable) {
  struct Case {
    std::optional<std::string> first, second, want;
  } cases[] = {
      {"/a", "/b", "/a"},
      {"", "/b", "/b"},
      {std::nullopt, "/b", "/b"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Variables keep their value from one row to the next, so a row without a value has to unset
    // its variable.
    c.first ? env.set("KORVANTEL_DATA_DIR", *c.first) : env.unset("KORVANTEL_DATA_DIR");
    c.second ? env.set("KV_MARLHOFT_DATA_DIR", *c.second) : env.unset("KV_MARLHOFT_DATA_DIR");
    EXPECT_EQ(data_dir_override(), c.want);
    if (c.want) {
      EXPECT_EQ(data_dir(), *c.want);
    }
  }
}

// XDG_DATA_HOME is used only when it holds an absolute path. An empty, relative or unset value
// leads to .local/share under the home folder.
TEST_F(DataDir, BaseFollowsXdgThenHomeAndNeverGoesRelative) {
  env.unset("KORVANTEL_DATA_DIR");
  std::string home = env.path("home");
  struct Case {
    std::optional<std::string> xdg;
    std::string want_base;
  } cases[] = {
      {env.path("data"), env.path("data")},
      {"", home + "/.local/share"},
      {"relative/share", home + "/.local/share"},
      {std::nullopt, home + "/.local/share"},
  };
  for (const auto& c : cases) {
    c.xdg ? env.set("XDG_DATA_HOME", *c.xdg) : env.unset("XDG_DATA_HOME");
    auto [old_dir, new_dir] = data_dir_candidates();
    EXPECT_EQ(new_dir, c.want_base + "/Korvantel");
    EXPECT_EQ(old_dir, c.want_base + "/kv-marlhoft");
    // Neither folder has been created here, so the current name is the default.
    EXPECT_EQ(data_dir(), new_dir);
  }
  // Empty HOME as well: the account's home folder is asked, and the folder stays absolute.
  env.set("XDG_DATA_HOME", "");
  env.set("HOME", "");
  // The working folder is changed for this one call, to show that the result does not depend on
  // it, and is put back at once because it belongs to the whole process.
  fs::path before = fs::current_path();
  fs::current_path(env.path("tmp"));
  std::string d = data_dir();
  fs::current_path(before);
  EXPECT_TRUE(fs::path(d).is_absolute()) << d;
  EXPECT_TRUE(d.ends_with("/Korvantel")) << d;
}

// The order is: the current name if anything exists there, then the former name if it is a folder,
// otherwise the current name. The steps build on each other, so the former folder is still there
// when the last check chooses the current name.
TEST_F(DataDir, DefaultPrefersTheCurrentNameAndUsesTheFormerOnlyAsAFolder) {
  env.unset("KORVANTEL_DATA_DIR");
  auto [old_dir, new_dir] = data_dir_candidates();
  EXPECT_EQ(default_data_dir(), new_dir);  // neither exists
  write_file(old_dir, "not a folder");
  EXPECT_EQ(default_data_dir(), new_dir);  // the former name is a file
  fs::remove(old_dir);
  fs::create_directories(old_dir);
  EXPECT_EQ(default_data_dir(), old_dir);
  write_file(new_dir, "");  // the current name exists as anything
  EXPECT_EQ(default_data_dir(), new_dir);
}

// The count of an object depends on its shape. {"list": [1, 2, 3]} gives the 3 elements of its
// array, but {"a": 1, "b": 2, "c": [0]} gives its 3 members and not the 1 element in "c". A plain
// value counts as one record, an empty object as none.
TEST(DataInventory, RecordCounts) {
  struct Case {
    const char* json;
    uint64_t want;
  } cases[] = {
      {R"({"list": [1, 2, 3]})", 3},
      {R"({"a": 1, "b": 2, "c": [0]})", 3},
      {R"({"b": [1, 2], "a": [1]})", 1},  // first array in ascending key order
      {R"({"v": 1, "x": {"y": [1, 2]}})", 2},
      {R"([1, 2, 3, 4])", 4},
      {R"("text")", 1},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    // Starts with the opposite of the expected result, so the check passes only if the call writes
    // the flag. The broken text below does the same with true.
    bool parsed = false;
    EXPECT_EQ(json_record_count(c.json, &parsed), c.want) << c.json;
    EXPECT_TRUE(parsed);
  }
  bool parsed = true;
  json_record_count("{broken", &parsed);
  EXPECT_FALSE(parsed);
}

TEST_F(DataDir, InventoryWalksFilesLinksAndJson) {
  std::string d = env.path("inv");
  write_file(d + "/history.json", R"({"version": 1, "entries": [1, 2]})");
  write_file(d + "/sub/deep/Tags.JSON", R"([1, 2, 3])");
  write_file(d + "/sub/broken.json", "{nope");
  write_file(d + "/.json", "[1]");  // no extension: a name that only starts with a dot
  write_file(d + "/data.bin", "12345");
  fs::create_directory_symlink(d + "/sub", d + "/link");  // counted, never entered
  auto inv = inventory_data_dir(d);
  ASSERT_TRUE(inv) << inv.error().text;
  // Four files with contents of one kind or another under the folder and its subfolders, the dot
  // file and the link make six. Entering the link would count the two files below sub again.
  EXPECT_EQ(inv->files, 6u);
  // Records exist only for files that have a JSON extension, in upper or lower case, and that
  // parse. broken.json counts as a file but gets no entry, and the keys are paths relative to the
  // folder.
  std::map<std::string, uint64_t> want{{"history.json", 2}, {"sub/deep/Tags.JSON", 3}};
  EXPECT_EQ(inv->records, want);
  // A folder that does not exist is an error, not an empty inventory.
  EXPECT_FALSE(inventory_data_dir(env.path("missing")));
}

TEST(DataSummary, ListsFilesAndRecordsInKeyOrder) {
  set_current_language(Language::En);
  DataInventory inv;
  inv.files = 12;
  inv.records = {{"tags.json", 3}, {"history.json", 40}};
  // The records were given with tags.json first, so this also shows that the text follows the
  // order of the keys.
  EXPECT_EQ(summarize_data_dir(inv), "12 files; history.json 40; tags.json 3");
}

// Wraps the real migration operations: it notes each call by name, fails or alters the chosen ones
// and passes the others on to the disk. An object serves one migration, because its counters are
// never reset.
struct Scripted {
  std::vector<std::string> calls;
  std::optional<int> rename_error;       // first rename fails with this errno
  std::optional<int> rename_back_error;  // the rename back fails with this errno
  bool change_after = false;             // the second inventory differs
  int unreadable = 0;                    // this inventory (1 old, 2 new) fails with EIO
  int inventories = 0;
  int listed = 0;

  // The returned functions hold a pointer to this object, so it must outlive the migration that
  // uses them.
  MigrationOps ops() {
    auto real = default_migration_ops();
    return MigrationOps{
        [this, real](const std::string& from,
                     const std::string& to) -> std::expected<void, os::OsError> {
          calls.push_back("rename");
          // The call is noted before this check, so the first inventory and the first rename make
          // two calls and select rename_error. A later rename, at call four, is the way back and
          // gets rename_back_error.
          std::optional<int> err = calls.size() == 2 ? rename_error : rename_back_error;
          if (err) return std::unexpected(os::os_error(*err));
          return real.rename(from, to);
        },
        [this, real](const std::string& dir) -> std::expected<DataInventory, os::OsError> {
          calls.push_back("inventory");
          // The counter starts at 0 and is raised before the comparison, so an unreadable value of
          // 0 never matches and no inventory fails.
          if (++listed == unreadable) return std::unexpected(os::os_error(EIO));
          auto inv = real.inventory(dir);
          // Only the second successful inventory is altered, and only in its number: two files are
          // reported as three while the disk stays as it is.
          if (inv && change_after && ++inventories == 2)
            inv->files += 1;
          else if (inv && !change_after)
            ++inventories;
          return inv;
        },
    };
  }
};

// Starts each test with a former folder of two files, one of them with three records, and no
// current folder. Expected texts such as "2 files; history.json 3" come from this.
class Migration : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    env.unset("KORVANTEL_DATA_DIR");
    std::tie(old_dir, new_dir) = data_dir_candidates();
    write_file(old_dir + "/history.json", "[1, 2, 3]");
    write_file(old_dir + "/index/a.kvqi", "xx");
  }
  std::string old_dir, new_dir;
};

TEST_F(Migration, MovesTheOldFolderOnceAndChecksIt) {
  auto out = migrate_data_dir(old_dir, new_dir);
  auto* moved = std::get_if<MigrationMoved>(&out);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->inventory.files, 2u);
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(fs::exists(new_dir + "/index/a.kvqi"));
  EXPECT_EQ(data_dir(), new_dir);
  // Both present now (old made again): nothing moves.
  fs::create_directories(old_dir);
  // An existing current folder is never merged with or replaced by the former one; the result is
  // "nothing to do", not a failure.
  EXPECT_TRUE(std::holds_alternative<MigrationNothing>(migrate_data_dir(old_dir, new_dir)));
}

// A former folder that is a link to the real one (kept elsewhere, say on another disk) counts
// as a folder for the checks, so its inventory must follow the link as well; otherwise every
// start tries the move and fails.
TEST_F(Migration, FormerFolderThatIsALinkMoves) {
  const std::string real = old_dir + "-elsewhere";
  // The real folder has to give up the former name before a link can take it.
  fs::rename(old_dir, real);
  fs::create_directory_symlink(real, old_dir);
  auto out = migrate_data_dir(old_dir, new_dir);
  auto* moved = std::get_if<MigrationMoved>(&out);
  auto* failed = std::get_if<MigrationFailed>(&out);
  ASSERT_TRUE(moved) << (failed ? failed->reason : "nothing to do");
  EXPECT_EQ(moved->inventory.files, 2u);
  EXPECT_EQ(moved->inventory.records.at("history.json"), 3u);
  // symlink_status looks at the link itself. A plain exists() follows it and would also be false
  // for a link left behind with a missing target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir)));
  EXPECT_TRUE(fs::exists(new_dir + "/index/a.kvqi"));
  EXPECT_EQ(data_dir(), new_dir);
}

TEST_F(Migration, NothingToDoWhenTheFormerNameIsAFile) {
  fs::remove_all(old_dir);
  write_file(old_dir, "x");
  EXPECT_TRUE(std::holds_alternative<MigrationNothing>(migrate_data_dir(old_dir, new_dir)));
  EXPECT_EQ(data_dir(), new_dir);
}

// Runs one injected failure per row and checks the reason, the place of the files and the folder
// that data_dir() then picks. When something fails after the rename, the folder is renamed back;
// only when that fails too does the data stay under the current name.
TEST_F(Migration, FailuresTellWhyAndLeaveTheDataReachable) {
  struct Case {
    const char* name;
    std::optional<int> rename_error, rename_back_error;
    bool change_after;
    std::string want_reason;
    bool data_in_old;
    // Stands last with a default, so rows that do not fail an inventory can leave it out. 1 fails
    // the one before the move, 2 the one after it.
    int unreadable = 0;
  } cases[] = {
      {"old folder unreadable", std::nullopt, std::nullopt, false,
       "Cannot read the old folder (" + os::os_error(EIO).text + ")", true, 1},
      {"new folder unreadable", std::nullopt, std::nullopt, false,
       "Cannot read the new folder after moving (" + os::os_error(EIO).text + ")", true, 2},
      {"busy", EBUSY, std::nullopt, false,
       "Could not move it: Some files inside are in use (an older version may still be open)",
       true},
      {"denied", EACCES, std::nullopt, false,
       "Could not move it: Some files inside are in use (an older version may still be open)",
       true},
      {"other", EXDEV, std::nullopt, false, "Could not move it: " + os::os_error(EXDEV).text, true},
      {"counts differ", std::nullopt, std::nullopt, true,
       "The counts differ after moving (before 2 files; history.json 3; after 3 files; "
       "history.json 3)",
       true},
      {"rename back fails", std::nullopt, EBUSY, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.rename_error = c.rename_error;
    s.rename_back_error = c.rename_back_error;
    s.change_after = c.change_after;
    s.unreadable = c.unreadable;
    auto out = migrate_data_dir(old_dir, new_dir, s.ops());
    auto* failed = std::get_if<MigrationFailed>(&out);
    ASSERT_TRUE(failed);
    std::string want = c.want_reason;
    // An empty reason marks the row whose message names the new folder and also carries the error
    // of the failed way back.
    if (want.empty())
      want =
          "The counts differ after moving (before 2 files; history.json 3; after 3 files; "
          "history.json 3); "
          "the data stays in " +
          new_dir + " (" + os::os_error(EBUSY).text + ")";
    EXPECT_EQ(failed->reason, want);
    if (c.unreadable == 1) {
      EXPECT_EQ(s.calls, std::vector<std::string>{"inventory"});  // nothing renamed
    }
    EXPECT_EQ(fs::exists(old_dir + "/history.json"), c.data_in_old);
    EXPECT_EQ(fs::exists(new_dir + "/history.json"), !c.data_in_old);
    EXPECT_EQ(data_dir(), c.data_in_old ? old_dir : new_dir);
    // Puts the files back under the former name, so that a row added after this one would find the
    // same starting point.
    if (!c.data_in_old) fs::rename(new_dir, old_dir);
  }
}

// Runs the startup path with the real operations. It has to be the first in its process to leave a
// move notice, since data_move_notice() keeps the first one and is expected to say "moved".
TEST_F(Migration, StartupMoveLogsAndLeavesANotice) {
  testing::internal::CaptureStderr();
  auto notice = migrate_data_dir_at_startup();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, "moved");
  EXPECT_EQ(notice->message,
            "Your saved scans, marks and activity history moved to the new place " + new_dir +
                " (2 files, all checked).");
  // The search begins at " ms", after the time value, which differs from run to run.
  EXPECT_NE(
      log.find(" ms [data] moved " + old_dir + " -> " + new_dir + " (2 files; history.json 3)\n"),
      std::string::npos)
      << log;
  // The notice is written once per process.
  EXPECT_EQ(data_move_notice().kind, "moved");
  // A second notice is refused and leaves the first one in place.
  EXPECT_FALSE(set_data_move_notice({"failed", "x"}));
  EXPECT_EQ(data_move_notice().message, notice->message);
}

// Reads the notice that the call returns and not data_move_notice(), which may still hold the one
// of an earlier test in the same process.
TEST_F(Migration, StartupFailureAndOverride) {
  Scripted s;
  s.rename_error = EBUSY;
  testing::internal::CaptureStderr();
  auto notice = migrate_data_dir_at_startup(s.ops());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, "failed");
  EXPECT_EQ(
      notice->message,
      "The folder has not moved to the new place yet: Could not move it: Some files inside are in "
      "use (an "
      "older version may still be open). This time " +
          old_dir +
          " is used as before; all data is still there, and the move is tried again next time.");
  EXPECT_NE(log.find(" ms [data] move failed: Could not move it: "), std::string::npos) << log;
  // A refused rename leaves the files where they were, so the session goes on with the former
  // folder.
  EXPECT_EQ(data_dir(), old_dir);

  // With an override set, startup must not touch the default folders, even though the former one
  // still waits to be moved. The empty call list shows that not even an inventory was taken.
  env.set("KORVANTEL_DATA_DIR", env.path("kvdata"));
  Scripted untouched;
  EXPECT_FALSE(migrate_data_dir_at_startup(untouched.ops()));
  EXPECT_TRUE(untouched.calls.empty());
}

// A hook has a value only if the gate is exactly "1", a data folder override is set, and the value
// is neither empty nor invalid UTF-8. The row with "true" shows that no other spelling opens the
// gate.
TEST_F(DataDir, TestHooksNeedTheGateAndAnOverride) {
  struct Case {
    std::optional<std::string> gate;
    bool override_on;
    std::optional<std::string> value;
    std::optional<std::string> want;
  } cases[] = {
      {"1", true, "250", "250"},
      {"1", false, "250", std::nullopt},
      {"true", true, "250", std::nullopt},
      {std::nullopt, true, "250", std::nullopt},
      {"1", true, "", std::nullopt},
      {"1", true, std::nullopt, std::nullopt},
      {"1", true, "\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    // All three variables are set or unset in each row, so nothing carries over from the row
    // before.
    c.gate ? env.set("KORVANTEL_TEST_HOOKS", *c.gate) : env.unset("KORVANTEL_TEST_HOOKS");
    c.override_on ? env.set("KORVANTEL_DATA_DIR", env.path("kvdata"))
                  : env.unset("KORVANTEL_DATA_DIR");
    c.value ? env.set("KORVANTEL_TEST_SLOW_PLAN_MS", *c.value)
            : env.unset("KORVANTEL_TEST_SLOW_PLAN_MS");
    EXPECT_EQ(test_hook("KORVANTEL_TEST_SLOW_PLAN_MS"), c.want);
  }
}

}  // namespace
}  // namespace kv
