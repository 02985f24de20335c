// The owners job through its four commands.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/frame/i18n.h"
#include "core/views/owners.h"
#include "harness.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;
using kvtest::TreeBuilder;

// ids: 0 /data, 1 a/, 2 big, 3 a/x, 4 a/y, 5 a/z
Tree owners_tree() {
  // A count from id 0 covers all four files, and one from id 1 covers only the three in a/.
  return TreeBuilder("/data").file("a/x", 5).file("a/y", 6).file("a/z", 1).file("big", 100).build();
}

// Replaces the two owner lookups with fakes that answer by path and by key, so the tree needs no
// real files or accounts. Setting `hold` makes the key lookup wait, which keeps a count running
// for as long as a test needs it.
class OwnersCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_language(Language::En);
    // The table of calls is shared by the whole process, so it is saved here and put back in
    // TearDown.
    saved_ = owner_calls();
    owner_calls().key_of = [this](const std::string& p) -> std::expected<std::string, os::OsError> {
      // The wait ends when `hold` clears or the current job is cancelled. It looks at the newest
      // job, so a lookup made for a replaced one also waits until the newest is cancelled.
      while (hold.load()) {
        if (app.owners.current()->cancel.load()) return std::unexpected(os::os_error(EINTR));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // One file has no readable owner, to fill the unreadable count.
      if (p == "/data/a/z") return std::unexpected(os::os_error(EACCES));
      return p == "/data/big" ? "0" : "1000";
    };
    // Only key 0 has a name, so key 1000 reads as an account that is gone.
    owner_calls().name_of = [](const std::string& k) -> std::optional<std::string> {
      return k == "0" ? std::optional<std::string>("root") : std::nullopt;
    };
  }
  void TearDown() override {
    // Cleared first, so that a lookup still waiting can return.
    hold.store(false);
    owner_calls() = saved_;
  }

  // Polls the status as the page does until `running` clears.
  json finished_status() {
    // At 2 ms a round this gives the job at least 10 seconds before the test fails.
    for (int i = 0; i < 5000; ++i) {
      auto s = call(app, "owners_status");
      if (s.ok && s.value.is_object() && !s.value["running"].get<bool>()) return s.value;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the owners job never ended";
    return {};
  }

  AppState app;
  std::atomic<bool> hold{false};

 private:
  OwnerCalls saved_;
};

TEST_F(OwnersCommands, WithoutAScan) {
  EXPECT_EQ(call(app, "owners_start", {{"id", 0}}).error, "Nothing scanned yet");
  EXPECT_TRUE(call(app, "owners_status").value.is_null());
  EXPECT_TRUE(call(app, "owners_cancel").value.is_null());
  EXPECT_EQ(call(app, "owner_files", {{"owner", 0}, {"limit", 5}}).error,
            "Owners have not been counted yet");
  // 65536 is one above the largest 16-bit number, so the argument is refused before the missing
  // count matters.
  auto wide = call(app, "owner_files", {{"owner", 65536}, {"limit", 5}});
  EXPECT_NE(wide.error.find("invalid args `owner` for command `owner_files`"), std::string::npos)
      << wide.error;
}

TEST_F(OwnersCommands, CountsAndListsOneOwnersFiles) {
  kvtest::install_index(app, owners_tree());
  ASSERT_TRUE(call(app, "owners_start", {{"id", 0}}).value.is_null());
  json s = finished_status();
  ASSERT_TRUE(s["elapsedMs"].is_number_float()) << s.dump();
  // The time differs from run to run, so only its type is checked and a fixed 0 goes into the
  // comparison.
  s["elapsedMs"] = 0;
  // Owner numbers are places in the list, not account numbers: key 1000 is owner 1, with 5 + 6 =
  // 11 bytes. The unreadable file still counts in `done`.
  const json want = json::parse(R"j({"running":false,"done":4,"total":4,"elapsedMs":0,
    "result":{"root":0,"rows":[{"owner":0,"name":"root","bytes":100,"files":1},
      {"owner":1,"name":"1000 (account no longer exists)","bytes":11,"files":2}],
    "unreadable":1}})j");
  EXPECT_EQ(s, want);
  auto files = call(app, "owner_files", {{"owner", 1}, {"limit", 5000}});
  ASSERT_TRUE(files.ok) << files.error;
  ASSERT_EQ(files.value.size(), 2u);
  // The larger file comes first: y has 6 bytes and x has 5.
  EXPECT_EQ(files.value[0]["name"], "y");
  EXPECT_EQ(files.value[0]["folder"], "/data/a");
  // A limit of 0 still gives one file.
  EXPECT_EQ(call(app, "owner_files", {{"owner", 1}, {"limit", 0}}).value.size(), 1u);
  // An unknown owner gives an empty list and not an error.
  EXPECT_TRUE(call(app, "owner_files", {{"owner", 7}, {"limit", 5}}).value.empty());
}

TEST_F(OwnersCommands, AnIdBeyondTheTreeEndsWithAnEmptyResult) {
  kvtest::install_index(app, owners_tree());
  ASSERT_TRUE(call(app, "owners_start", {{"id", 99}}).ok);
  json s = finished_status();
  EXPECT_EQ(s["result"], json::parse(R"({"root":99,"rows":[],"unreadable":0})"));
  EXPECT_EQ(s["total"], 0);
}

TEST_F(OwnersCommands, ANewScanHidesTheOldCount) {
  kvtest::install_index(app, owners_tree());
  ASSERT_TRUE(call(app, "owners_start", {{"id", 0}}).ok);
  // Waits for the end, so that a finished result is what the new scan hides.
  finished_status();
  ASSERT_TRUE(call(app, "owner_files", {{"owner", 0}, {"limit", 5}}).ok);
  // The new tree's ids name other files: the old owner map must not be applied to them.
  kvtest::install_index(app, TreeBuilder("/other").file("p", 1).file("q", 2).file("r", 3).build());
  EXPECT_TRUE(call(app, "owners_status").value.is_null());
  EXPECT_EQ(call(app, "owner_files", {{"owner", 0}, {"limit", 5}}).error,
            "Owners have not been counted yet");
}

TEST_F(OwnersCommands, ASecondStartReplacesAndCancelEndsTheCount) {
  kvtest::install_index(app, owners_tree());
  hold.store(true);
  ASSERT_TRUE(call(app, "owners_start", {{"id", 0}}).ok);
  // Held so that the job can still be checked after the second start has replaced it.
  auto first = app.owners.current();
  ASSERT_TRUE(call(app, "owners_start", {{"id", 1}}).ok);
  EXPECT_TRUE(first->cancel.load());
  EXPECT_EQ(call(app, "owner_files", {{"owner", 0}, {"limit", 5}}).error,
            "Owners have not been counted yet");
  auto running = call(app, "owners_status");
  EXPECT_TRUE(running.value["running"].get<bool>());
  EXPECT_TRUE(running.value["result"].is_null());
  ASSERT_TRUE(call(app, "owners_cancel").value.is_null());
  json s = finished_status();
  // A cancelled count still runs through its total: each lookup fails with EINTR, so the three
  // files of a/ are all unreadable and no rows remain.
  EXPECT_EQ(s["done"], s["total"]);
  EXPECT_EQ(s["result"]["root"], 1);
  EXPECT_EQ(s["result"]["unreadable"], 3);
  EXPECT_TRUE(s["result"]["rows"].empty());
  while (first->running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace kv
