// The duplicate-file commands through the dispatcher, on a scanned temporary tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/frame/i18n.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;

// Makes missing parent folders first, since opening an ofstream does not create them. The stream
// is a temporary, so the bytes are flushed and the file closed when the statement ends, before a
// scan can read its size.
void write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Walks the root on the calling thread and installs the finished tree as the current index,
// without the scan command. A failed ASSERT returns from this helper alone: the calling test goes
// on, without the new index.
void install_scan(AppState& app, const std::string& root) {
  auto st = new_scan_state(root);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  kvtest::install_index(app, std::move((*st)->tree));
}

// Polls up to 2000 times with 5 ms between calls, so it gives up after about 10 s or a little
// more. It then returns the last status, still running, without failing; the caller's checks on
// the result have to catch that.
json wait_done(AppState& app) {
  json s;
  for (int i = 0; i < 2000; ++i) {
    s = call(app, "dupes_status").value;
    if (!s["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s;
}

TEST(DupesCommands, StartStatusGroupsAndStaleResults) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  AppState app;
  const json idle = call(app, "dupes_status").value;
  // Comparing the dumped text pins the key order as well as the values. Before a first search the
  // result fields are null, which keeps "no result" apart from a result of 0.
  EXPECT_EQ(idle.dump(),
            R"({"running":false,"stage":0,"doneBytes":0,"totalBytes":0,"readBytes":0,)"
            R"("cacheHits":0,"elapsedMs":null,"groups":null,"wasted":null,"programGroups":null,)"
            R"("programWasted":null})");
  // Cancelling with no search running is a success, not an error.
  EXPECT_TRUE(call(app, "dupes_cancel").ok);
  // The same arguments are refused now and accepted after the scan, so the missing index alone
  // causes the error.
  const json start = {{"id", 0}, {"minSize", 1}, {"exts", json::array()}};
  EXPECT_EQ(call(app, "dupes_start", start).error, "Nothing scanned yet");
  EXPECT_EQ(call(app, "dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", false}}).error,
            "Nothing scanned yet");

  const std::string r = env.root() + "/fix";
  // Three equal files of 4000 bytes and two of 2 bytes make the two groups expected below.
  write(r + "/a/x.bin", std::string(4000, 'x'));
  write(r + "/b/x.bin", std::string(4000, 'x'));
  write(r + "/c/x.bin", std::string(4000, 'x'));
  write(r + "/y1", "yy");
  write(r + "/y2", "yy");
  install_scan(app, r);
  // With an index in place the id itself is checked. The refused call must not count as a running
  // search, or the valid start that follows could fail.
  EXPECT_EQ(call(app, "dupes_start", {{"id", 999}, {"minSize", 1}, {"exts", json::array()}}).error,
            "Item 999 does not exist");
  ASSERT_TRUE(call(app, "dupes_start", start).ok);
  const json done = wait_done(app);
  EXPECT_EQ(done["stage"], 3);
  EXPECT_EQ(done["groups"], 2);
  // Each group wastes all its copies but one: 2 * 4000 for x.bin and 1 * 2 for the y files, 8002
  // in all.
  EXPECT_EQ(done["wasted"], 8000 + 2);
  EXPECT_EQ(done["programGroups"], 0);
  const json page =
      call(app, "dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", false}}).value;
  // An ASSERT, because the next lines index into the page. The group with the larger files comes
  // first, although its paths were not the only ones written.
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["size"], 4000);
  EXPECT_EQ(page[0]["rows"].size(), 3u);
  EXPECT_EQ(page[0]["locked"], json::array());
  // The offset counts groups, not rows: skipping one of two leaves one. An offset at the end, or a
  // limit of 0, gives an empty array and no error.
  EXPECT_EQ(
      call(app, "dupes_groups", {{"offset", 1}, {"limit", 10}, {"needed", false}}).value.size(),
      1u);
  EXPECT_EQ(call(app, "dupes_groups", {{"offset", 2}, {"limit", 10}, {"needed", false}}).value,
            json::array());
  EXPECT_EQ(call(app, "dupes_groups", {{"offset", 0}, {"limit", 0}, {"needed", false}}).value,
            json::array());
  EXPECT_EQ(call(app, "dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", true}}).value,
            json::array());

  // Another scan: the old result's ids never reach the new tree.
  install_scan(app, r);
  // The same root is scanned again, so the files are unchanged and only the new index makes the
  // result stale. The count goes back to null, not to 0.
  const json stale = call(app, "dupes_status").value;
  EXPECT_TRUE(stale["groups"].is_null());
  EXPECT_EQ(call(app, "dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", false}}).value,
            json::array());
}

TEST(DupesCommands, FolderSearchesAndComparison) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  AppState app;
  EXPECT_TRUE(call(app, "dup_folders_status").value.is_null());
  EXPECT_TRUE(call(app, "sim_folders_status").value.is_null());
  EXPECT_EQ(call(app, "dup_folders_start", {{"id", 0}}).error, "Nothing scanned yet");
  const std::string r = env.root() + "/fix";
  // Both folders get this same string, so the changed byte does not make them differ. The size is
  // large enough for the file to need the confirming full read counted in the total below.
  std::string big(1100000, 'q');
  big[5] = 'x';
  for (const char* d : {"/one", "/two"}) {
    write(r + d + "/a.bin", big);
    write(r + d + "/b.txt", "b");
  }
  install_scan(app, r);
  ASSERT_TRUE(call(app, "dup_folders_start", {{"id", 0}}).ok);
  json s;
  for (int i = 0; i < 2000; ++i) {
    // Polled here because wait_done asks for dupes_status only.
    s = call(app, "dup_folders_status").value;
    if (!s["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(s["result"].size(), 1u);
  EXPECT_EQ(s["result"][0]["paths"], json::array({r + "/one", r + "/two"}));
  // Files are counted per folder, a.bin and b.txt, not as four across the pair.
  EXPECT_EQ(s["result"][0]["files"], 2);
  // The sampled pass over both folders, then the full read that confirms each large file.
  EXPECT_EQ(s["total"], 2 * (1100000 + 1) + 2 * 1100000);

  // An id beyond the tree ends at once with nothing.
  ASSERT_TRUE(call(app, "sim_folders_start", {{"id", 9999}}).ok);
  for (int i = 0; i < 2000; ++i) {
    s = call(app, "sim_folders_status").value;
    if (!s["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A search that found nothing ends with an empty array; null is kept for no search at all, as
  // checked at the top.
  EXPECT_EQ(s["result"], json::array());
  EXPECT_EQ(s["stage"], 1);
  EXPECT_TRUE(call(app, "sim_cancel", {{"kind", "folders"}}).ok);

  // The literal ids rely on the walk numbering the two folders 1 and 2, right after the root at 0.
  // A change in numbering breaks this check.
  const json cmp = call(app, "sim_folders_compare", {{"a", 1}, {"b", 2}}).value;
  EXPECT_EQ(cmp["same"]["count"], 2);
  EXPECT_EQ(cmp["onlyA"].dump(), R"({"count":0,"bytes":0,"top":[]})");
  // One id beyond the tree fails the whole comparison, even though the other is valid.
  EXPECT_EQ(call(app, "sim_folders_compare", {{"a", 1}, {"b", 9999}}).error,
            "This folder was not found");
}

}  // namespace
}  // namespace kv
