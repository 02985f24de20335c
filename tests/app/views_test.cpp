/*
 * Checks the treemap and sunburst commands on a small tree built in memory. A test installs the
 * tree in an AppState, calls a command by name with JSON arguments and reads the reply: packed
 * bytes for the treemap, a JSON array of arcs for the sunburst. Code that looks up nodes or
 * changes the installed tree holds the index mutex while doing so.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "harness.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

// Passes the arguments through text, so numbers get the types a parser gives them: a C++ int
// literal would be stored as signed, while a parsed 800 is unsigned.
kvtest::Result call(AppState& app, std::string_view name, const json& args) {
  return kvtest::call(app, name, json::parse(args.dump()));
}

struct Rec {
  uint32_t node;
  uint8_t kind, hl;
};

// The reply starts with a 32-bit count, and the records begin at byte 8, 48 bytes apart. Record 1
// thus starts at 56 and has its node id at 72. The buffer must hold at least the count; memcpy
// spares any need for alignment.
std::vector<Rec> records(const std::vector<uint8_t>& b) {
  uint32_t n = 0;
  std::memcpy(&n, b.data(), 4);
  std::vector<Rec> out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = b.data() + 8 + 48 * i;
    Rec r;
    std::memcpy(&r.node, p + 16, 4);
    r.kind = p[30];
    r.hl = p[44];
    out.push_back(r);
  }
  return out;
}

// logs and media both hold 8000 bytes, 6000 of those in logs being .log files. logs has 3 of the 5
// files. The l1 chain goes deeper than the sunburst's six rings.
Tree views_tree() {
  return TreeBuilder()
      .file("logs/a.log", 4000)
      .file("logs/b.log", 2000)
      .file("logs/c.txt", 2000)
      .file("media/v.mkv", 8000)
      .file("l1/l2/l3/l4/l5/l6/l7/deep.bin", 1000)
      .build();
}

TEST(ViewsCommands, FailuresNameTheirCause) {
  AppState app;
  json tm = {{"id", 0}, {"width", 100}, {"height", 100}};
  json sb = {{"id", 0}, {"depth", 4}, {"metric", "size"}};
  EXPECT_EQ(call(app, "treemap", tm).error, "Nothing scanned yet");
  EXPECT_EQ(call(app, "sunburst", sb).error, "Nothing scanned yet");
  kvtest::install_index(app, views_tree());
  tm["id"] = 999;
  sb["id"] = 999;
  EXPECT_EQ(call(app, "treemap", tm).error, "Item 999 does not exist");
  EXPECT_EQ(call(app, "sunburst", sb).error, "This folder was not found");
  // A wrong value is reported with the names of the argument and the command.
  auto bad = call(app, "treemap", {{"id", 0}, {"width", 100}, {"height", 100}, {"metric", "x"}});
  EXPECT_NE(bad.error.find("invalid args `metric` for command `treemap`"), std::string::npos)
      << bad.error;
}

TEST(ViewsCommands, TreemapAnswersRawBytesAndRefusesNonFiniteSizes) {
  AppState app;
  kvtest::install_index(app, views_tree());
  auto r = call(app, "treemap", {{"id", 0}, {"width", 800}, {"height", 600}, {"metric", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_GT(records(r.bytes).size(), 3u);
  // 1e39 is beyond f32 and reads as infinity.
  auto inf = call(app, "treemap", {{"id", 0}, {"width", 1e39}, {"height", 600}});
  ASSERT_TRUE(inf.ok) << inf.error;
  // Eight zero bytes are a header with a count of 0: a valid, empty treemap.
  EXPECT_EQ(inf.bytes, std::vector<uint8_t>(8, 0));
}

TEST(ViewsCommands, TreemapHighlightIsReusedUntilTheTreeChanges) {
  AppState app;
  auto st = kvtest::install_index(app, views_tree());
  const json filter = {{"exts", {"log"}}};
  // Returns the records and whether the highlight was computed anew, which shows only as a line on
  // standard error.
  auto ask = [&](double w, const char* metric) {
    testing::internal::CaptureStderr();
    auto r =
        call(app, "treemap",
             {{"id", 0}, {"width", w}, {"height", 600}, {"metric", metric}, {"filter", filter}});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok) << r.error;
    return std::make_pair(records(r.bytes), log.find("[filter] treemap highlight") != log.npos);
  };
  NodeId logs = 0, a = 0, media = 0;
  {
    std::lock_guard lk(st->mutex);
    logs = *find_by_path(st->tree, "/data/logs");
    a = *find_by_path(st->tree, "/data/logs/a.log");
    media = *find_by_path(st->tree, "/data/media");
  }
  // Gives -1 for a node that was not drawn, to tell it from a drawn one with highlight 0.
  auto hl_of = [](const std::vector<Rec>& rs, NodeId id) {
    for (const Rec& r : rs)
      if (r.node == id) return int(r.hl);
    return -1;
  };
  auto [first, logged] = ask(800, "size");
  EXPECT_TRUE(logged);
  // 255 x 6000 / 8000 is 191.25; cut to 191, plus 1, it gives 192.
  EXPECT_EQ(hl_of(first, logs), 192);  // 6000 of 8000 bytes
  EXPECT_EQ(hl_of(first, media), 0);
  // Neither another width nor another metric asks for a new highlight; the same tree and filter
  // are enough to reuse it.
  EXPECT_FALSE(ask(700, "size").second);
  EXPECT_FALSE(ask(700, "alloc").second);

  {
    std::lock_guard lk(st->mutex);
    // Taking out a.log leaves 2000 .log bytes of 4000 in logs, so a stale highlight would still
    // show 192.
    remove_subtree(st->tree, a);
  }
  auto [after, again] = ask(700, "size");
  EXPECT_TRUE(again);
  EXPECT_EQ(hl_of(after, logs), 255 / 2 + 1);  // 2000 of 4000
  EXPECT_EQ(hl_of(after, a), -1);
}

TEST(ViewsCommands, SunburstClampsItsRingsAndWritesArcsInKeyOrder) {
  AppState app;
  kvtest::install_index(app, views_tree());
  auto max_depth = [&](int depth) {
    auto r = call(app, "sunburst", {{"id", 0}, {"depth", depth}, {"metric", "size"}});
    EXPECT_TRUE(r.ok) << r.error;
    int m = 0;
    for (const auto& a : r.value) m = std::max(m, a["depth"].get<int>());
    return m;
  };
  // Depths 0 and 9 are pulled to 1 and 6. The tree has more levels than that, so 6 is the
  // command's limit and not the tree's end.
  EXPECT_EQ(max_depth(0), 1);
  EXPECT_EQ(max_depth(4), 4);
  EXPECT_EQ(max_depth(9), 6);
  auto r = call(app, "sunburst", {{"id", 0}, {"depth", 1}, {"metric", "files"}});
  ASSERT_TRUE(r.ok);
  const json& first = r.value.at(0);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Compares the key order as well as the names, which works only because the JSON type keeps
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "depth", "a0", "a1", "cat", "dir", "merged",
                                            "value", "name"}));
  EXPECT_EQ(first["name"], "logs");
  EXPECT_EQ(first["value"], 3);
  // 3 of 5 files. Widened to a double, the f32 would print as 0.6000000238418579.
  EXPECT_EQ(first["a1"].dump(), "0.6");  // the f32 in its shortest form
  NodeId mkv = 0;
  {
    std::lock_guard lk(app.index->mutex);
    mkv = *find_by_path(app.index->tree, "/data/media/v.mkv");
  }
  auto file = call(app, "sunburst", {{"id", mkv}, {"depth", 4}, {"metric", "size"}});
  ASSERT_TRUE(file.ok);
  EXPECT_TRUE(file.value.empty());  // a file is accepted and has no rings
}

}  // namespace
}  // namespace kv
