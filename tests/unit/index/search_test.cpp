#include <gtest/gtest.h>

#include <algorithm>

#include "core/index/mutate.h"
#include "core/index/search.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

TEST(QueryReader, RefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    const char* json;
    const char* error_part;  // "" means it reads
  } cases[] = {
      {R"({})", ""},
      {R"({"text":"x","category":null,"cats":[1,2],"unknown":5})", ""},
      {R"(["abc", 3, [1], 10])", ""},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"text":5})", "expected a string"},
      {R"({"cats":3})", "expected a sequence"},
      {R"({"exts":"mp4"})", "expected a sequence"},
      {R"({"category":256})", "invalid value: integer `256`, expected u8"},
      {R"({"cats":[1,300]})", "expected u8"},
      {R"({"minSize":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"minSize":1.5})", "invalid type: floating point"},
      {R"({"limit":1e3})", "invalid type: floating point"},
      {R"({"olderThanDays":4294967296})", "expected u32"},
      {R"({"scope":4294967296})", "expected u32"},
      {R"({"filesOnly":1})", "expected a boolean"},
      {R"({"emptyDirs":null})", "expected a boolean"},
      {R"("text")", "expected struct Query"},
      {R"(["",null,[],0,0,[],false,0,0,false,false,0,0,1])", "fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto q = query_from_json(json::parse(c.json));
    if (*c.error_part == 0) {
      EXPECT_TRUE(q.has_value()) << c.json << ": " << (q ? "" : q.error());
    } else {
      ASSERT_FALSE(q.has_value()) << c.json;
      EXPECT_NE(q.error().find(c.error_part), std::string::npos) << c.json << " gave " << q.error();
    }
  }
  auto arr = query_from_json(json::parse(R"(["abc", 3, [1], 10])"));
  EXPECT_EQ(arr->text, "abc");
  EXPECT_EQ(arr->category, 3);
  EXPECT_EQ(arr->min_size, 10u);

  // A query built in C++ (the treemap filter of a caller, a test) holds its numbers as signed.
  auto built =
      query_from_json(json{{"cats", {1, 2}}, {"category", 4}, {"minSize", 5}, {"scope", 7}});
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->cats, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(built->category, 4);
  EXPECT_EQ(built->min_size, 5u);
  EXPECT_EQ(built->scope, 7u);
  for (const json& bad :
       {json{{"minSize", -1}}, json{{"cats", {256}}}, json{{"scope", int64_t{1} << 32}}})
    EXPECT_FALSE(query_from_json(bad).has_value()) << bad.dump();
}

TEST(QueryDebug, RendersEveryFieldDistinctly) {
  Query q;
  q.text = "a\"b\\";
  q.category = 4;
  q.exts = {"mp4", ""};
  EXPECT_EQ(query_debug(q),
            "Query { text: \"a\\\"b\\\\\", category: Some(4), cats: [], min_size: 0, max_size: 0, "
            "exts: [\"mp4\", \"\"], "
            "files_only: false, older_than_days: 0, scope: 0, empty_dirs: false, installers: "
            "false, now: 0, limit: 0 }");
  Query r = q;
  r.exts = {"mp4\", \""};
  EXPECT_NE(query_debug(q), query_debug(r));
}

TEST(NameTests, GlobExtensionsAndInstallers) {
  struct Glob {
    const char* pat;
    const char* name;
    bool want;
  } globs[] = {
      {"*", "anything", true},    {"?", "a", true},           {"?", "ab", false},
      {"?", "\xC3\xA4", true},    {"foo*", "foobar", true},   {"foo*", "xfoo", false},
      {"*.mp4", "a.b.mp4", true}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"*?", "", false},          {"**", "", true},
  };
  for (const Glob& g : globs)
    EXPECT_EQ(glob_match(g.pat, g.name), g.want) << g.pat << " ~ " << g.name;

  auto exts = normalize_exts({".MP4"});
  EXPECT_EQ(exts, (std::vector<std::string>{"mp4"}));
  EXPECT_TRUE(has_listed_ext(exts, "b.mp4"));
  auto blank = normalize_exts({"."});
  EXPECT_TRUE(has_listed_ext(blank, "makefile"));
  EXPECT_TRUE(has_listed_ext(blank, "file."));
  EXPECT_FALSE(has_listed_ext(blank, "a.txt"));
  EXPECT_TRUE(has_listed_ext(normalize_exts({"gz"}), "x.tar.gz"));
  EXPECT_FALSE(has_listed_ext(normalize_exts({"tar.gz"}), "x.tar.gz"));

  for (const char* yes :
       {"setup_x64.exe", "pkg.msixbundle", ".msi", "my\xE5\xAE\x89\xE8\xA3\x9D.exe",
        "reinstall.exe", "viewer_1.2_amd64.deb", "editor.x86_64.rpm", "notes.appimage",
        "driver.run", "org.example.app.flatpakref"})
    EXPECT_TRUE(is_installer_name(yes)) << yes;
  for (const char* no : {"setup.zip", "tool.exe", "msi", "setup", "deb", "notes.run.txt", "x.debx"})
    EXPECT_FALSE(is_installer_name(no)) << no;
}

// ids: 1 Media, 2 docs, 3 empty, 4 junction, 5 top.bin,
// below them the files and folders of each.
Tree sample() {
  return TreeBuilder("/r")
      .file("Media/Clip.MP4", 500, {.mtime = 100})
      .file("Media/setup.EXE", 300, {.mtime = 2592000})
      .file("Media/\xC3\x84pfel.png", 200, {.mtime = 0})
      .file("docs/a.txt", 500, {.mtime = 5000000})
      .file("docs/Makefile", 5, {.mtime = 5000000})
      .dir("empty/inner/deeper")
      .dir("junction", {.flags = kFlagReparse})
      .file("top.bin", 50, {.mtime = 5000000})
      .build();
}

std::vector<std::string> names(const Tree& t, const std::vector<Match>& m) {
  std::vector<std::string> out;
  for (const Match& x : m) out.push_back(node_name_text(t, x.id));
  return out;
}

Query q_of(const char* js) { return *query_from_json(json::parse(js)); }

TEST(MatchNodes, CriteriaSelectTheRightNodes) {
  Tree t = sample();
  struct Case {
    const char* query;
    std::vector<std::string> want;  // in id order
  } cases[] = {
      {R"({"text":"   "})",
       {"Media", "docs", "empty", "junction", "top.bin", "Clip.MP4", "setup.EXE",
        "\xC3\x84pfel.png", "a.txt", "Makefile", "inner", "deeper"}},
      {R"({"text":"CLIP"})", {"Clip.MP4"}},
      {R"({"text":"setup"})", {"setup.EXE"}},
      {R"({"text":"\u00e4"})", {}},
      {R"({"text":"\u00c4pfel"})", {}},
      {R"({"text":"pfel"})", {"\xC3\x84pfel.png"}},
      {R"({"text":"c*"})", {"Clip.MP4"}},
      {R"({"text":"media/clip"})", {}},
      {R"({"exts":[".MP4"]})", {"Clip.MP4"}},
      {R"({"exts":[""]})", {"Makefile"}},
      {R"({"category":1})", {"Media", "Clip.MP4"}},
      {R"({"cats":[1]})", {"Clip.MP4"}},
      {R"({"category":0,"text":"j"})", {"junction"}},
      {R"({"emptyDirs":true})", {"empty"}},
      {R"({"emptyDirs":true,"filesOnly":true})", {}},
      {R"({"installers":true})", {"setup.EXE"}},
      {R"({"minSize":300,"maxSize":500,"filesOnly":true})", {"Clip.MP4", "setup.EXE", "a.txt"}},
      {R"({"olderThanDays":30,"now":2592000,"filesOnly":true})", {"\xC3\x84pfel.png"}},
      {R"({"olderThanDays":29,"now":2592000,"filesOnly":true})", {"Clip.MP4", "\xC3\x84pfel.png"}},
      {R"({"scope":1})", {"Clip.MP4", "setup.EXE", "\xC3\x84pfel.png"}},
      {R"({"scope":5})", {}},
      {R"({"scope":4000})",
       {"Media", "docs", "empty", "junction", "top.bin", "Clip.MP4", "setup.EXE",
        "\xC3\x84pfel.png", "a.txt", "Makefile", "inner", "deeper"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(t, match_nodes(t, q_of(c.query))), c.want) << c.query;
}

// A deep chain with files beside it at every level, inside and outside the scope, in the order
// that makes remembered answers matter: outside first, then inside, then outside again.
TEST(MatchNodes, ScopeHoldsOnDeepChains) {
  TreeBuilder b("/r");
  std::string deep = "out";
  for (int i = 0; i < 300; ++i) deep += "/o" + std::to_string(i);
  b.file(deep + "/early.bin", 9);
  std::string in = "top/scope";
  for (int i = 0; i < 300; ++i) {
    in += "/s" + std::to_string(i);
    if (i % 50 == 0) b.file(in + "/in" + std::to_string(i) + ".bin", 9);
  }
  b.file("top/beside.bin", 9).file("top/scope/direct.bin", 9).file(deep + "/late.bin", 9);
  Tree t = b.build();
  const NodeId scope = *find_by_path(t, "/r/top/scope");
  Query q = q_of(R"({"filesOnly":true})");
  q.scope = scope;
  auto got = names(t, match_nodes(t, q));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"direct.bin", "in0.bin", "in100.bin", "in150.bin",
                                           "in200.bin", "in250.bin", "in50.bin"}));
}

TEST(MatchNodes, RemovedNodesAndTheRootNeverMatch) {
  Tree t = sample();
  remove_subtree(t, *find_by_path(t, "/r/Media"));
  auto m = names(t, match_nodes(t, q_of(R"({"text":"*"})")));
  EXPECT_EQ(std::count(m.begin(), m.end(), "Clip.MP4"), 0);
  EXPECT_EQ(std::count(m.begin(), m.end(), "/r"), 0);
  Tree root_only = TreeBuilder("/r").build();
  EXPECT_TRUE(match_nodes(root_only, Query{}).empty());
}

TEST(MatchNodes, ParallelScanKeepsIdOrder) {
  TreeBuilder b("/r");
  for (int i = 0; i < 30000; ++i)
    b.file("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 3 ? ".txt" : ".mp4"), i);
  Tree t = b.build();
  auto m = match_nodes(t, q_of(R"({"exts":["mp4"]})"));
  EXPECT_EQ(m.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(),
                             [](const Match& a, const Match& b) { return a.id < b.id; }));
}

// A search taken slice by slice of the node array (as the command takes it, one hold each)
// finds what one pass finds, in the same order, with the scope applied in every slice.
TEST(MatchNodes, SlicesJoinedAreTheWholeScan) {
  TreeBuilder b("/r");
  for (int i = 0; i < 3000; ++i)
    b.file("d" + std::to_string(i % 7) + "/e" + std::to_string(i % 5) + "/f" + std::to_string(i) +
               (i % 3 ? ".txt" : ".mp4"),
           i);
  Tree t = b.build();
  Query scoped = q_of(R"({"exts":["mp4"]})");
  scoped.scope = *find_by_path(t, "/r/d3");
  for (const Query& q : {q_of(R"({"text":"f1"})"), scoped}) {
    const std::vector<Match> whole = match_nodes(t, q);
    ASSERT_FALSE(whole.empty());
    for (size_t slice : {size_t{1}, size_t{97}, size_t{1000}, t.node_count()}) {
      std::vector<Match> joined;
      for (size_t first = 0; first < t.node_count(); first += slice) {
        auto part = match_nodes_in(t, q, first, first + slice);
        joined.insert(joined.end(), part.begin(), part.end());
      }
      ASSERT_EQ(joined.size(), whole.size()) << slice;
      for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(joined[i].id, whole[i].id) << slice;
    }
    const SearchOutcome all = run_search(t, q);
    const SearchOutcome top = top_matches(whole, q.limit);
    EXPECT_EQ(top.ids, all.ids);
    EXPECT_EQ(top.total, all.total);
    EXPECT_EQ(top.total_size, all.total_size);
  }
}

TEST(RunSearch, LargestFirstLargerIdOnTiesAndTotalsBeforeTheLimit) {
  TreeBuilder b("/r");
  for (int i = 0; i < 30; ++i) b.file("f" + std::to_string(i), i < 10 ? 100 : 7);
  Tree t = b.build();
  SearchOutcome r = run_search(t, q_of(R"({"limit":12})"));
  EXPECT_EQ(r.total, 30u);
  EXPECT_EQ(r.total_size, 10u * 100 + 20u * 7);
  ASSERT_EQ(r.ids.size(), 12u);
  EXPECT_EQ(r.ids[0], 10u);
  EXPECT_EQ(r.ids[9], 1u);
  EXPECT_EQ(r.ids[10], 30u);
  EXPECT_EQ(r.ids[11], 29u);
  EXPECT_EQ(run_search(t, q_of(R"({"limit":3})")).ids, (std::vector<NodeId>{10, 9, 8}));
  EXPECT_EQ(run_search(t, q_of(R"({"limit":100})")).ids.size(), 30u);

  TreeBuilder many("/r");
  for (int i = 0; i < 600; ++i) many.file("f" + std::to_string(i), 1);
  EXPECT_EQ(run_search(many.build(), Query{}).ids.size(), 500u);
}

}  // namespace
}  // namespace kv
