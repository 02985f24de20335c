// Compression and merge commands through the dispatcher, on a scanned temporary tree (not
// btrfs, so the compression commands refuse).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "core/history/history.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;

// Creates the parent folders first, because an output stream does not create them and would fail
// without throwing.
void write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Walks the real folder and hands the finished tree to the app, so that node ids stand for files
// that exist on disk. A failing ASSERT leaves this helper but not the calling test.
void install_scan(AppState& app, const std::string& root) {
  auto st = new_scan_state(root);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  kvtest::install_index(app, std::move((*st)->tree));
}

// Returns 0xFFFFFFFF when the path has no node, since 0 is a valid id, the root's.
uint32_t id_of(AppState& app, const std::string& path) {
  auto r = call(app, "id_of_path", {{"path", path}});
  return r.ok && r.value.is_number() ? r.value.get<uint32_t>() : 0xFFFFFFFFu;
}

// Uses lstat, so a symbolic link would give its own inode and not its target's. If the call fails,
// the zeroed struct makes the result 0.
ino_t inode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

TEST(CompressCommands, RefusalsBeforeAnyRun) {
  // The expected messages below are literal English text, so the language is fixed first.
  set_current_language(Language::En);
  kvtest::TempEnv env;
  AppState app;
  // With no run started, both status and cancel answer null and not an error.
  EXPECT_TRUE(call(app, "compress_status").value.is_null());
  EXPECT_TRUE(call(app, "compress_cancel").value.is_null());
  EXPECT_EQ(call(app, "compress_estimate", {{"id", 0}, {"generation", 0}}).error,
            "Nothing scanned yet");
  EXPECT_EQ(call(app, "merge_hardlinks", {{"keep", 0}, {"dups", {1}}, {"generation", 0}}).error,
            "Nothing scanned yet");

  const std::string r = env.path("fix");
  write(r + "/dir/a.txt", "hello");
  install_scan(app, r);
  const uint32_t dir = id_of(app, r + "/dir");
  const uint32_t file = id_of(app, r + "/dir/a.txt");
  for (const char* cmd : {"compress_estimate", "compress_start"}) {
    SCOPED_TRACE(cmd);
    json args = {{"id", dir}, {"on", true}, {"generation", kvtest::generation(app)}};
    // Estimating has no direction, so "on" is sent with the start command alone.
    if (std::string(cmd) == "compress_estimate") args.erase("on");
    EXPECT_EQ(call(app, cmd, args).error, "This file system cannot compress folders");
    args["id"] = file;
    // A file on the same file system gets this message and not the one above, so the kind of item
    // is checked before the file system's abilities.
    EXPECT_EQ(call(app, cmd, args).error, "Only folders can be compressed");
    args["id"] = 99999;
    EXPECT_EQ(call(app, cmd, args).error, "Item 99999 does not exist");
  }
  // A refused start leaves no run behind.
  EXPECT_TRUE(call(app, "compress_status").value.is_null());
  // The item menu learns it beforehand from the folder's facts.
  EXPECT_EQ(call(app, "node_info", {{"id", dir}}).value["canCompress"], false);
  EXPECT_EQ(call(app, "node_info", {{"id", file}}).value["canCompress"], false);
}

// All copies hold the same 20000 bytes but start as separate inodes. Equal inode numbers
// afterwards prove that they were really linked together.
TEST(CompressCommands, MergeHardlinksJoinsTheCopiesAndChecksEveryIdFirst) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  AppState app;
  const std::string r = env.path("fix");
  const std::string body(20000, 'q');
  for (const char* p : {"/keep.bin", "/a/copy.bin", "/b/copy.bin"}) write(r + p, body);
  install_scan(app, r);
  const uint32_t keep = id_of(app, r + "/keep.bin");
  const uint32_t a = id_of(app, r + "/a/copy.bin");
  const uint32_t b = id_of(app, r + "/b/copy.bin");

  const uint64_t gen = kvtest::generation(app);
  // The valid copy comes first in the list and the unknown id second, so merging while still
  // checking would already have replaced the first one.
  auto bad =
      call(app, "merge_hardlinks", {{"keep", keep}, {"dups", {a, 99999}}, {"generation", gen}});
  EXPECT_EQ(bad.error, "Item 99999 does not exist");
  EXPECT_NE(inode(r + "/a/copy.bin"), inode(r + "/keep.bin"));  // nothing was touched

  auto done = call(app, "merge_hardlinks", {{"keep", keep}, {"dups", {a, b}}, {"generation", gen}});
  ASSERT_TRUE(done.ok) << done.error;
  // The reply is the number of copies replaced; the kept file is not among them.
  EXPECT_EQ(done.value, 2);
  EXPECT_EQ(inode(r + "/a/copy.bin"), inode(r + "/keep.bin"));
  EXPECT_EQ(inode(r + "/b/copy.bin"), inode(r + "/keep.bin"));
  auto hist = history::load_history(history::history_path());
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].kind, "merge");
  // One history entry covers the whole group, with the size of both replaced copies: 2 * 20000 =
  // 40000 bytes.
  EXPECT_EQ(hist[0].bytes, 2 * body.size());

  // The same group again: its copies already are one file, so nothing is made or recorded.
  auto twice =
      call(app, "merge_hardlinks", {{"keep", keep}, {"dups", {a, b}}, {"generation", gen}});
  ASSERT_TRUE(twice.ok) << twice.error;
  EXPECT_EQ(twice.value, 0);
  EXPECT_EQ(history::load_history(history::history_path()).size(), 1u);
}

}  // namespace
}  // namespace kv
