/*
 * Checks the commands that page, locate, describe and search the nodes of an index, using small
 * hand-built trees whose ids and sums are known beforehand. Most calls go through the dispatcher
 * with arguments read from JSON text; one helper sends the raw body through the request decoder,
 * for faults that parsed values can no longer show. One test builds real links on disk, because
 * link targets are read from there and not from the tree, and another calls the row helpers
 * directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/row_json.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

// Arguments go through JSON text, as from the page, so that numbers read as unsigned.
kvtest::Result call(AppState& app, std::string_view name, const json& args) {
  return kvtest::call(app, name, json::parse(args.dump()));
}

// A call whose body arrives as text, as a carrier passes it, through the one decoder.
kvtest::Result call_text(AppState& app, std::string_view name, std::string_view body) {
  // Runs on each call, so registering has to bear being repeated.
  kv::register_all_commands();
  std::promise<kv::Outcome> done;
  auto fut = done.get_future();
  kvtest::Result r;
  auto payload = kv::decode_request(name, "application/json", body);
  if (!payload) {
    r.error = payload.error();  // refused by the decoder, as a carrier answers it
    return r;
  }
  // The reply arrives through a callback, perhaps on another thread, so a promise carries it and
  // fut.get() below waits for it. The callback may run only once, since a second set_value would
  // throw.
  r.handled = kv::invoke(app, name, std::move(*payload),
                         [&](kv::Outcome o) { done.set_value(std::move(o)); });
  kv::Outcome o = fut.get();
  // Only a Json outcome counts as success; the text of any other kind becomes the error.
  r.ok = o.kind == kv::Outcome::Json;
  if (r.ok)
    r.value = json::parse(o.text);
  else
    r.error = o.text;
  return r;
}

// ids: 1 big/ 2 small.txt 3 mid/ 4 big/a.mp4 5 big/b.mp4 6 mid/x
Tree browse_tree() {
  // The figures make the measures disagree. By size big leads with 1000 of 1310 bytes, but
  // small.txt, with 10 bytes, takes the most on disk: 40960 against 8192 + 4096 = 12288 for big.
  // mid/x states no allocation, and the tests expect 4096 for it.
  return TreeBuilder("/data", 9)
      .file("big/a.mp4", 700, {.alloc = 8192, .mtime = 5})
      .file("big/b.mp4", 300, {.alloc = 4096, .mtime = 6})
      .file("small.txt", 10, {.alloc = 40960})
      .file("mid/x", 300)
      .build();
}

TEST(BrowseCommands, NeedAScanAndAValidId) {
  AppState app;
  for (const char* cmd : {"children", "index_of", "node_info", "ancestors", "search"}) {
    // One set of arguments serves all five commands; each reads its own fields and ignores the
    // rest.
    json args = {{"id", 0},      {"parent", 0}, {"child", 0}, {"sort", "size"},
                 {"desc", true}, {"offset", 0}, {"limit", 5}, {"query", json::object()}};
    auto r = call(app, cmd, args);
    EXPECT_EQ(r.error, "Nothing scanned yet") << cmd;
  }
  kvtest::install_index(app, browse_tree());
  // Id 7 is the first one past the end, as the last is 6. Search is left out because it takes no
  // id.
  for (const char* cmd : {"children", "index_of", "node_info", "ancestors"}) {
    json args = {{"id", 7},      {"parent", 7}, {"child", 0}, {"sort", "size"},
                 {"desc", true}, {"offset", 0}, {"limit", 5}};
    EXPECT_EQ(call(app, cmd, args).error, "Item 7 does not exist") << cmd;
  }
  // Sort names are case sensitive, so "Size" is refused although "size" is valid.
  auto bad_sort = call(app, "children",
                       {{"id", 0}, {"sort", "Size"}, {"desc", true}, {"offset", 0}, {"limit", 5}});
  EXPECT_FALSE(bad_sort.ok);
  EXPECT_NE(bad_sort.error.find("unknown variant `Size`"), std::string::npos) << bad_sort.error;
}

TEST(BrowseCommands, ChildrenPageHasItsKeysInOrder) {
  AppState app;
  kvtest::install_index(app, browse_tree());
  auto r = call(app, "children",
                {{"id", 0}, {"sort", "name"}, {"desc", false}, {"offset", 1}, {"limit", 1}});
  ASSERT_TRUE(r.ok) << r.error;
  // By name the order is big, mid, small.txt, so offset 1 with limit 1 gives mid alone. The sums,
  // the top five and the maxima still cover all three children, not just the page. Comparing the
  // text fixes the key order too.
  EXPECT_EQ(
      dump_compact(r.value),
      R"({"total":3,"offset":1,"rows":[{"id":3,"name":"mid","size":300,"alloc":4096,"files":1,"dirs":0,)"
      R"("mtime":0,"isDir":true,"childCount":1,"cat":0,"pending":false,"denied":false,"reparse":false,"tag":0,)"
      R"("linkTarget":null,"excluded":false,"compressed":false}],"parentSize":1310,"top5Ids":[1,3,2],)"
      R"("top5Sum":1310,"maxSize":1000,"parentValue":1310,"maxValue":1000,"generation":1})");
}

TEST(BrowseCommands, ChildrenPagingTopFiveAndMetrics) {
  AppState app;
  auto st = kvtest::install_index(app, browse_tree());
  // Fields in extra replace the defaults, so each call below states only what differs from a full
  // page sorted by size.
  auto page = [&](json extra) {
    json a = {{"id", 0}, {"sort", "size"}, {"desc", true}, {"offset", 0}, {"limit", 10}};
    a.update(extra);
    auto r = call(app, "children", a);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  };
  // An offset past the end is brought back to the total, 3, and the page is empty.
  json past = page({{"offset", 9}});
  EXPECT_EQ(past["offset"], 3);
  EXPECT_TRUE(past["rows"].empty());
  EXPECT_EQ(past["top5Ids"], json({1, 3, 2}));
  EXPECT_TRUE(page({{"limit", 0}})["rows"].empty());
  // In 32 bits 4294967290 + 100 would wrap to 94, so the end of the page must not be worked out
  // that way.
  json wrap = page({{"offset", 4294967290u}, {"limit", 100}});
  EXPECT_EQ(wrap["offset"], 3);
  EXPECT_TRUE(wrap["rows"].empty());
  // Here 2 + 4294967295 would wrap to 1, before the start. The one remaining row must still come
  // back.
  EXPECT_EQ(page({{"offset", 2}, {"limit", 4294967295u}})["rows"].size(), 1u);

  json alloc = page({{"metric", "alloc"}});
  EXPECT_EQ(alloc["maxValue"], 40960);  // the small file outside any page counts too
  EXPECT_EQ(alloc["parentValue"], 8192 + 4096 + 40960 + 4096);
  // Both children of big are single files, so the largest value is 1 while the parent counts 2.
  json files = page({{"id", 1}, {"metric", "files"}});
  EXPECT_EQ(files["maxValue"], 1);
  EXPECT_EQ(files["parentValue"], 2);
  // A null measure means size.
  EXPECT_EQ(page({{"metric", nullptr}})["maxValue"], 1000);

  // A file can be asked for its children. The page is empty and its maxima are 0, but the parent's
  // own figures are still filled in.
  json file = page({{"id", 2}, {"metric", "files"}});
  EXPECT_EQ(file["total"], 0);
  EXPECT_EQ(file["parentSize"], 10);
  EXPECT_EQ(file["parentValue"], 1);
  EXPECT_EQ(file["maxValue"], 0);
  EXPECT_EQ(file["maxSize"], 0);

  {
    // The tree is changed directly, not by a command, so the test has to take the state's mutex
    // itself.
    std::lock_guard lk(st->mutex);
    remove_subtree(st->tree, 1);
  }
  json after = page(json::object());
  // The top five must be worked out again after the removal: mid with 300 and small.txt with 10
  // give 310. The generation also moves from 1 to 2, which tells a reader that earlier pages are
  // out of date.
  EXPECT_EQ(after["top5Ids"], json({3, 2}));
  EXPECT_EQ(after["top5Sum"], 310);
  EXPECT_EQ(after["maxSize"], 300);
  EXPECT_EQ(after["total"], 2);
  EXPECT_EQ(after["generation"], 2);
  json removed = page({{"id", 1}});
  EXPECT_EQ(removed["total"], 0);
  EXPECT_TRUE(removed["top5Ids"].empty());
  // Removed nodes still answer, with category 0, and still count among their parent's slots.
  json gone = call(app, "node_info", {{"id", 4}}).value;
  EXPECT_EQ(gone["cat"], 0);
  EXPECT_EQ(gone["size"], 700);
  EXPECT_EQ(call(app, "node_info", {{"id", 0}}).value["childCount"], 3);
  // The links to the parents survive removal, so the path still runs from /data through big to
  // a.mp4.
  EXPECT_EQ(call(app, "ancestors", {{"id", 4}}).value.size(), 3u);
}

TEST(BrowseCommands, IndexOfAncestorsAndNodeInfo) {
  AppState app;
  kvtest::install_index(app, browse_tree());
  auto pos = [&](uint32_t parent, uint32_t child, const char* sort, bool desc) {
    auto r = call(app, "index_of",
                  {{"parent", parent}, {"child", child}, {"sort", sort}, {"desc", desc}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  };
  // By size, descending, the order is big 1000, mid 300, small.txt 10, so they stand at 0, 1 and
  // 2.
  EXPECT_EQ(pos(0, 1, "size", true), 0);
  EXPECT_EQ(pos(0, 2, "size", true), 2);
  EXPECT_EQ(pos(0, 2, "name", false), 2);
  // The parent itself, a grandchild and an unknown id are not children of the root, and each gives
  // null. Only an unknown parent is an error.
  EXPECT_EQ(pos(0, 0, "size", true), nullptr);
  EXPECT_EQ(pos(0, 4, "size", true), nullptr);
  EXPECT_EQ(pos(0, 999, "size", true), nullptr);

  auto anc = call(app, "ancestors", {{"id", 4}});
  EXPECT_EQ(dump_compact(anc.value),
            R"([{"id":0,"name":"/data"},{"id":1,"name":"big"},{"id":4,"name":"a.mp4"}])");
  // The list includes the node itself, so the root's has one entry.
  EXPECT_EQ(call(app, "ancestors", {{"id", 0}}).value.size(), 1u);

  auto info = call(app, "node_info", {{"id", 4}});
  EXPECT_EQ(info.value["path"], "/data/big/a.mp4");
  EXPECT_EQ(info.value["parent"], 1);
  EXPECT_EQ(info.value["cat"], 1);
  auto root = call(app, "node_info", {{"id", 0}});
  EXPECT_EQ(root.value["parent"], nullptr);
  EXPECT_EQ(root.value["name"], "/data");
  auto keys = std::vector<std::string>();
  // Walks the keys because their order is checked, not just their presence. The seventeen keys of
  // a row come first, then path, parent and canCompress, which makes 20.
  for (auto it = root.value.begin(); it != root.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.back(), "canCompress");
  EXPECT_EQ(keys[keys.size() - 2], "parent");
  EXPECT_EQ(keys[keys.size() - 3], "path");
  EXPECT_EQ(keys.size(), 20u);
}

TEST(BrowseCommands, RowsOfLinksReadTheirTargetsFromDisk) {
  kvtest::TempEnv env;
  namespace fs = std::filesystem;
  // The tree's root must be this real directory, since link targets are looked up at the path of
  // each node.
  const std::string root = env.path("disk");
  fs::create_directories(root + "/real");
  std::ofstream(root + "/file.txt") << "x";
  // The link is relative, but the row is expected to give the full path of its target.
  fs::create_directory_symlink("real", root + "/dirlink");
  fs::create_symlink("file.txt", root + "/filelink");
  AppState app;
  // The links are marked by a flag, as the builder does not look at the disk. Without it they
  // would be plain rows.
  kvtest::install_index(app, TreeBuilder(root)
                                 .dir("dirlink", {.flags = kFlagReparse})
                                 .file("filelink", 8, {.flags = kFlagReparse})
                                 .dir("real")
                                 .build());
  auto r = call(app, "children",
                {{"id", 0}, {"sort", "name"}, {"desc", false}, {"offset", 0}, {"limit", 10}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value["rows"].size(), 3u);
  EXPECT_EQ(r.value["rows"][0]["linkTarget"], root + "/real");
  EXPECT_EQ(r.value["rows"][0]["reparse"], true);
  // A link to a file keeps its mark but gives no target; of these two links only the one to a
  // folder does.
  EXPECT_EQ(r.value["rows"][1]["linkTarget"], nullptr);
  EXPECT_EQ(r.value["rows"][1]["reparse"], true);
  EXPECT_EQ(r.value["rows"][2]["linkTarget"], nullptr);
  EXPECT_EQ(r.value["rows"][2]["compressed"], false);
}

TEST(RowJson, ListRecordsPutTheirOwnKeysAfterTheRowKeys) {
  Tree t = browse_tree();
  // The limit of 1 cuts the rows but not the sum: 10 + 700 + 300 = 1010.
  json g = row_group_json(row_group(t, {2, 4, 5}, 1));
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "bytes", "ids", "rows"}));
  EXPECT_EQ(g["bytes"], 1010);
  EXPECT_EQ(g["rows"].size(), 1u);
  // The record carries a message key, and the row turns it into readable text.
  json b = broken_row_json(broken_row(t, {4, "err.notDir"}));
  EXPECT_EQ(b.size(), 20u);  // seventeen row keys, folder, kept, why
  EXPECT_EQ(std::prev(b.end()).key(), "why");
  EXPECT_EQ(b["why"], "Not a folder");
  EXPECT_EQ(b["folder"], "/data/big");
}

TEST(SearchCommand, ReturnsTotalsRowsAndLogsTheQuery) {
  AppState app;
  kvtest::install_index(app, browse_tree());
  // The query is logged to stderr. The capture ends before the first assertion that can leave the
  // test, so a failure does not leave it switched on.
  testing::internal::CaptureStderr();
  auto r = call(app, "search", {{"query", {{"exts", {"mp4"}}, {"limit", 1}}}});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  // The totals cover both hits, 700 + 300 = 1000 bytes, although the limit lets only one row
  // through.
  EXPECT_EQ(r.value["total"], 2);
  EXPECT_EQ(r.value["totalSize"], 1000);
  EXPECT_EQ(r.value["totalAlloc"], 8192 + 4096);  // what both take on disk, not only the row shown
  EXPECT_TRUE(r.value["elapsedMs"].is_number());
  ASSERT_EQ(r.value["rows"].size(), 1u);
  EXPECT_EQ(r.value["rows"][0]["id"], 4);
  EXPECT_EQ(r.value["rows"][0]["folder"], "/data/big");
  EXPECT_EQ(r.value["rows"][0]["kept"], false);
  // The log is matched in pieces because the times between them vary.
  EXPECT_NE(log.find(" ms [search] Query { text: \"\", category: None"), std::string::npos) << log;
  EXPECT_NE(log.find("limit: 1 } -> 2 hits in "), std::string::npos) << log;

  // Category numbers must fit in eight bits, so 300 is refused and the whole query with it.
  auto bad = call(app, "search", {{"query", {{"cats", {1, 300}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("expected u8"), std::string::npos) << bad.error;
}

TEST(SearchCommand, RefusesAFieldGivenTwiceInsideTheQuery) {
  AppState app;
  kvtest::install_index(app, browse_tree());
  // The bodies go in as text because a parsed JSON object holds each key once, so the repeat would
  // be lost before the check. In the second body another field stands between the two.
  for (const char* body : {R"({"query":{"text":"a","text":"a"}})",
                           R"({"query":{"exts":["mp4"],"limit":1,"exts":[]}})"}) {
    auto r = call_text(app, "search", body);
    EXPECT_FALSE(r.ok) << body;
    EXPECT_EQ(r.error.rfind("invalid args `query` for command `search`: duplicate field `", 0), 0u)
        << r.error;
  }
  // An unknown field beside the query is accepted. Both mp4 files match the extension, but only
  // a.mp4 has an "a" in its name, so the folders in the path do not count.
  auto fine = call_text(app, "search", R"({"other":1,"query":{"exts":["mp4"],"text":"a"}})");
  ASSERT_TRUE(fine.ok) << fine.error;
  EXPECT_EQ(fine.value["total"], 1);
}

}  // namespace
}  // namespace kv
