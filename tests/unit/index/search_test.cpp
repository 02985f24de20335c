/*
 * Exercises the search path from its input to its answer: JSON is read into a Query, match_nodes
 * picks the nodes that fit it, and run_search sorts, totals and cuts the result. Trees come from
 * TreeBuilder, which numbers nodes level by level from the root at id 0, so expected ids can be
 * worked out from the order of the file calls. The randomised and sliced tests carry no fixed
 * answers: they compare the quick path with a slow or whole-tree one. Changing the order in which
 * a tree is built therefore changes expected ids and result orders.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/index/mutate.h"
#include "core/index/search.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

// Wrong types and out-of-range numbers must be refused, not cut to fit. Limits are tested one step
// past the end: 256 for a u8, 4294967296 (2^32) for a u32, and 14 array elements for a Query of 13
// fields. Unknown keys are ignored, and null is accepted for category but not for text.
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
  // A refused query is matched on part of its message only, so wording around that part may change
  // freely.
  for (const Case& c : cases) {
    auto q = query_from_json(json::parse(c.json));
    if (*c.error_part == 0) {
      EXPECT_TRUE(q.has_value()) << c.json << ": " << (q ? "" : q.error());
    } else {
      ASSERT_FALSE(q.has_value()) << c.json;
      EXPECT_NE(q.error().find(c.error_part), std::string::npos) << c.json << " gave " << q.error();
    }
  }
  // The array form assigns by position: text, category, cats, min_size. Fields past the end of a
  // short array keep their defaults, so the order of the fields is part of the format.
  auto arr = query_from_json(json::parse(R"(["abc", 3, [1], 10])"));
  EXPECT_EQ(arr->text, "abc");
  EXPECT_EQ(arr->category, 3);
  EXPECT_EQ(arr->min_size, 10u);

  // A query built in C++ (the treemap filter of a caller, a test) holds its numbers as signed.
  auto built =
      query_from_json(json{{"cats", {1, 2}}, {"category", 4}, {"minSize", 5}, {"scope", 7}});
  // Signed JSON numbers must pass as long as their value fits the unsigned field; a check on the
  // JSON type alone would refuse these.
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->cats, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(built->category, 4);
  EXPECT_EQ(built->min_size, 5u);
  EXPECT_EQ(built->scope, 7u);
  // The same signed route still needs the range check: -1, 256 for a u8 and 2^32 for a u32 must
  // not wrap into valid values.
  for (const json& bad :
       {json{{"minSize", -1}}, json{{"cats", {256}}}, json{{"scope", int64_t{1} << 32}}})
    EXPECT_FALSE(query_from_json(bad).has_value()) << bad.dump();
}

// Two different queries must not render alike. Without escaping, the single extension in r would
// print as ["mp4", ""], exactly what the two extensions of q print.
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

// Globs must cover the whole name, and ? takes one code point, so it matches the two bytes C3 A4.
// The pattern *? needs at least one character and so fails on an empty name.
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

  // Normalising lowers the case and drops the leading dot; the names passed to has_listed_ext here
  // are already in lower case. A blank entry stands for "no extension", which includes a name
  // ending in a dot. Only the part after the last dot is compared, so "tar.gz" finds nothing.
  auto exts = normalize_exts({".MP4"});
  EXPECT_EQ(exts, (std::vector<std::string>{"mp4"}));
  EXPECT_TRUE(has_listed_ext(exts, "b.mp4"));
  auto blank = normalize_exts({"."});
  EXPECT_TRUE(has_listed_ext(blank, "makefile"));
  EXPECT_TRUE(has_listed_ext(blank, "file."));
  EXPECT_FALSE(has_listed_ext(blank, "a.txt"));
  EXPECT_TRUE(has_listed_ext(normalize_exts({"gz"}), "x.tar.gz"));
  EXPECT_FALSE(has_listed_ext(normalize_exts({"tar.gz"}), "x.tar.gz"));

  // Some extensions are enough by themselves, even with nothing before the dot (.msi), while an
  // .exe also needs a telling word in its name: "reinstall.exe" passes and "tool.exe" does not.
  for (const char* yes :
       {"setup_x64.exe", "pkg.msixbundle", ".msi", "my\xE5\xAE\x89\xE8\xA3\x9D.exe",
        "reinstall.exe", "viewer_1.2_amd64.deb", "editor.x86_64.rpm", "notes.appimage",
        "driver.run", "org.example.app.flatpakref"})
    EXPECT_TRUE(is_installer_name(yes)) << yes;
  // The extension must be the last one and match in full, with its dot: "msi", "notes.run.txt" and
  // "x.debx" all fail.
  for (const char* no : {"setup.zip", "tool.exe", "msi", "setup", "deb", "notes.run.txt", "x.debx"})
    EXPECT_FALSE(is_installer_name(no)) << no;
}

// ids: 1 Media, 2 docs, 3 empty, 4 junction, 5 top.bin,
// below them the files and folders of each.
Tree sample() {
  // The mtimes serve the age cases: 2592000 is 30 days of 86400 seconds, and 5000000 is later than
  // the "now" those cases use.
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

// Keeps the order of the matches, so comparing the returned list also checks their order.
std::vector<std::string> names(const Tree& t, const std::vector<Match>& m) {
  std::vector<std::string> out;
  for (const Match& x : m) out.push_back(node_name_text(t, x.id));
  return out;
}

// The text must be a query that reads, because the result is dereferenced without a check.
Query q_of(const char* js) { return *query_from_json(json::parse(js)); }

// The needle is lowered with full Unicode rules but names only fold A to Z, so neither form of the
// umlaut finds its name while "pfel" does. Size bounds are inclusive. With now at 2592000, 30 days
// puts the age limit at 0 and admits mtime 0 alone; 29 days puts it at 86400 and admits 100 too. A
// file as scope yields nothing, and an id beyond the tree acts as no scope.
TEST(MatchNodes, CriteriaSelectTheRightNodes) {
  Tree t = sample();
  struct Case {
    const char* query;
    // For emptyDirs only the topmost empty folder is wanted, so "inner" and "deeper" stay out, and
    // so does the junction.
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
    // Puts a file at i = 0, 50, 100, 150, 200 and 250, which gives six names inside the scope
    // besides direct.bin.
    if (i % 50 == 0) b.file(in + "/in" + std::to_string(i) + ".bin", 9);
  }
  b.file("top/beside.bin", 9).file("top/scope/direct.bin", 9).file(deep + "/late.bin", 9);
  Tree t = b.build();
  const NodeId scope = *find_by_path(t, "/r/top/scope");
  Query q = q_of(R"({"filesOnly":true})");
  q.scope = scope;
  auto got = names(t, match_nodes(t, q));
  // Sorted as text, so in100.bin stands before in50.bin; this test checks which files match, not
  // their order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"direct.bin", "in0.bin", "in100.bin", "in150.bin",
                                           "in200.bin", "in250.bin", "in50.bin"}));
}

TEST(MatchNodes, RemovedNodesAndTheRootNeverMatch) {
  Tree t = sample();
  remove_subtree(t, *find_by_path(t, "/r/Media"));
  // The pattern * passes any name, so only the removal and the rule about the root can keep a node
  // out.
  auto m = names(t, match_nodes(t, q_of(R"({"text":"*"})")));
  EXPECT_EQ(std::count(m.begin(), m.end(), "Clip.MP4"), 0);
  EXPECT_EQ(std::count(m.begin(), m.end(), "/r"), 0);
  Tree root_only = TreeBuilder("/r").build();
  EXPECT_TRUE(match_nodes(root_only, Query{}).empty());
}

TEST(MatchNodes, ParallelScanKeepsIdOrder) {
  TreeBuilder b("/r");
  // Every third i, counting from 0, becomes an .mp4: 30000 / 3 = 10000 matches, spread over seven
  // folders.
  for (int i = 0; i < 30000; ++i)
    b.file("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 3 ? ".txt" : ".mp4"), i);
  Tree t = b.build();
  auto m = match_nodes(t, q_of(R"({"exts":["mp4"]})"));
  EXPECT_EQ(m.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(),
                             [](const Match& a, const Match& b) { return a.id < b.id; }));
}

// The name tests compare with A to Z folded as they read, several start positions at a time;
// they pass exactly the names that lowering the name first and searching it passes: needles
// that cross eight-byte words, letters next to the bytes around A to Z, bytes from 0x80 up,
// names that are not UTF-8, and the last names of the pool.
TEST(NameTests, FoldedTestsAgreeWithLoweringTheName) {
  // Includes the direct neighbours of the letter ranges: @ before A, [ after Z, ` before a and {
  // after z. An off-by-one in the folding would show on these. The high bytes often form invalid
  // UTF-8.
  const std::string alphabet = std::string("aAzZ.@[`{09_-") + "\xC3\x84\x80\xFF\xE5";
  // A fixed seed makes the same names and needles on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the modulo is taken.
    return seed >> 8;
  };
  TreeBuilder b("/r");
  std::vector<std::string> made;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    const size_t len = 1 + next() % 40;
    for (size_t j = 0; j < len; ++j) name.push_back(alphabet[next() % alphabet.size()]);
    // Each file gets a folder of its own, so two equal random names never become siblings.
    b.file("d" + std::to_string(i) + "/" + name, 1);
    made.push_back(name);
  }
  Tree t = b.build();
  // The last literal is split because a hex escape takes in all hex digits that follow, and the
  // letter a would become part of it.
  std::vector<std::string> texts = {"a",
                                    "Z",
                                    "za",
                                    "a.z",
                                    "@[",
                                    "`{",
                                    "\xC3\x84",
                                    "\xC3\xA4",
                                    "a.a.",
                                    "azazazazaz",
                                    "\xFF\xE5"
                                    "a"};
  for (int i = 0; i < 12; ++i) {
    const std::string& from = made[next() % made.size()];
    const size_t at = next() % from.size();
    // substr stops at the end of the name, so needles may be shorter than the length drawn, and
    // some sit right at a name's end.
    texts.push_back(from.substr(at, 1 + next() % 12));
  }
  const std::vector<std::vector<std::string>> ext_lists = {{"z"},       {"A"},        {""},
                                                           {"za", "."}, {"\xC3\x84"}, {"a.z"}};
  // The slow reference: it folds only A to Z and leaves bytes from 0x80 up alone, as the quick
  // test must.
  auto lowered = [&](NodeId id) {
    std::string s(t.name_bytes(id));
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  auto ids_of = [](const std::vector<Match>& m) {
    std::vector<NodeId> out;
    for (const Match& x : m) out.push_back(x.id);
    return out;
  };
  for (const std::string& text : texts) {
    Query q;
    q.text = text;
    const std::string needle = lower_text(text);
    // Globs and empty needles are not substring searches, so the plain find below could not
    // predict their answer.
    if (needle.find_first_of("*?") != std::string::npos || needle.empty()) continue;
    std::vector<NodeId> want;
    // Starts at 1 because the root at id 0 never matches.
    for (NodeId id = 1; id < t.node_count(); ++id)
      if (lowered(id).find(needle) != std::string::npos) want.push_back(id);
    EXPECT_EQ(ids_of(match_nodes(t, q)), want) << text;
  }
  for (const auto& exts : ext_lists) {
    Query q;
    q.exts = exts;
    const std::vector<std::string> norm = normalize_exts(exts);
    std::vector<NodeId> want;
    for (NodeId id = 1; id < t.node_count(); ++id)
      if (!t.node(id).is_dir() && has_listed_ext(norm, lowered(id))) want.push_back(id);
    EXPECT_EQ(ids_of(match_nodes(t, q)), want) << exts.front();
  }
}

// The command's search, taken slice by slice with its candidates for the rows kept as it goes,
// answers what run_search answers over the whole tree: the same rows in the same order and the
// same totals, for sizes that rise, fall and tie along the ids, with and without a scope, and
// limits below, at and beyond the number of matches.
TEST(SearchScan, SlicesAnswerWhatRunSearchGives) {
  TreeBuilder b("/r");
  for (int i = 0; i < 15000; ++i) {
    // Sizes climb from 0 to 3999, fall from 4000 to 1, then cycle through 0 to 12, which gives
    // many ties. The alloc of size * 2 + 1 differs from the size, so mixed-up totals would show.
    const uint64_t size = i < 4000 ? i : i < 8000 ? 8000 - i : i % 13;
    b.file("d" + std::to_string(i % 7) + "/e" + std::to_string(i % 5) + "/f" + std::to_string(i) +
               (i % 11 == 0 ? "\xFF" : "") + (i % 3 ? ".txt" : ".MP4"),
           size, {.alloc = size * 2 + 1});
  }
  Tree t = b.build();
  Query scoped = q_of(R"({"exts":["mp4"],"limit":40})");
  scoped.scope = *find_by_path(t, "/r/d3");
  const std::vector<Query> queries = {
      q_of(R"({"text":"f1"})"),
      q_of(R"({"limit":7})"),
      q_of(R"({"text":"*1?.txt","limit":100})"),
      q_of(R"({"text":"\u00ff"})"),
      q_of(R"({"text":"F2","limit":100000})"),
      q_of(R"({"text":"nothing"})"),
      q_of(R"({"limit":1})"),
      scoped,
  };
  for (const Query& q : queries) {
    const SearchOutcome want = run_search(t, q);
    // The tree has 15043 nodes (15000 files, 42 folders, the root), so neither 97 nor 5000 divides
    // it evenly.
    for (size_t slice : {size_t{97}, size_t{5000}, t.node_count()}) {
      // take() consumes the scan, so each slice size needs a new one.
      SearchScan scan(t, q);
      // The last end may lie past the tree: with slices of 5000 the final call asks for 15000 to
      // 20000, and scan has to stop at the last node.
      for (size_t first = 0; first < t.node_count(); first += slice)
        scan.scan(t, first, first + slice);
      const SearchOutcome got = std::move(scan).take();
      EXPECT_EQ(got.ids, want.ids) << query_debug(q) << " " << slice;
      EXPECT_EQ(got.total, want.total) << query_debug(q);
      EXPECT_EQ(got.total_size, want.total_size) << query_debug(q);
      EXPECT_EQ(got.total_alloc, want.total_alloc) << query_debug(q);
    }
  }
}

// f0 to f9 have ids 1 to 10 and 100 bytes; the rest have ids 11 to 30 and 7 bytes. A limit of 12
// therefore gives 10 down to 1, then 30 and 29, while the totals still count all 30 files.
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
  // A limit of 0, the default, means 500 rows, so 100 of the 600 matches are left out.
  EXPECT_EQ(run_search(many.build(), Query{}).ids.size(), 500u);
}

}  // namespace
}  // namespace kv
