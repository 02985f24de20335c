/*
 * Follows exclusion rules from text to verdict: a test fills an ExcludeRules,
 * compile_exclude_filter turns it into a filter for a path style, and is_excluded_folder is asked
 * about a folder's name together with its full path. The style decides how case and separators are
 * treated, and leaving it out gives the Linux behaviour. The last two tests store rules in a
 * scratch folder, where text that cannot be used loads as empty rules.
 */
#include <filesystem>
#include <fstream>

#include "core/scan/exclude.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Widens each byte to one code unit without decoding UTF-8, so it suits ASCII text only; a
// two-byte letter would become two units.
std::u32string u32(std::string_view s) { return std::u32string(s.begin(), s.end()); }

TEST(Exclude, FolderTestsInTheWindowsSpelling) {
  struct Case {
    ExcludeRules rules;
    const char* name;
    const char* path;
    bool excluded;
  };
  // The rule's outer spaces are trimmed but the folder's own name is not, so " node_modules" stays
  // a different folder. A path rule covers the folder itself and not sub below it. The end of a
  // glob matters: *\cache\* needs something below cache, while *\cache hits cache itself.
  const Case cases[] = {
      {{{" Node_Modules "}, {}, {}}, "node_modules", "C:\\p\\node_modules", true},
      {{{" Node_Modules "}, {}, {}}, "NODE_MODULES", "C:\\p\\NODE_MODULES", true},
      {{{" Node_Modules "}, {}, {}}, " node_modules", "C:\\p\\ node_modules", false},
      {{{}, {"C:/Data/Cache/"}, {}}, "cache", "C:\\data\\cache", true},
      {{{}, {"C:/Data/Cache/"}, {}}, "sub", "C:\\data\\cache\\sub", false},
      {{{}, {}, {"*\\cache\\*"}}, "y", "C:\\x\\cache\\y", true},
      {{{}, {}, {"*\\cache\\*"}}, "cache", "C:\\x\\cache", false},
      {{{}, {}, {"*\\cache"}}, "cache", "C:\\x\\cache", true},
      {{{}, {}, {"c:\\?"}}, "a", "C:\\a", true},
      {{{}, {}, {"c:\\?"}}, "ab", "C:\\ab", false},
      {{{}, {"C:\\"}, {}}, "C:\\", "C:\\", true},
  };
  for (const auto& c : cases) {
    ExclusionFilter f = compile_exclude_filter(c.rules, kWindowsStyle);
    EXPECT_EQ(is_excluded_folder(f, c.name, c.path), c.excluded) << c.path;
  }
  EXPECT_EQ(normalize_path_key(" C:\\Data\\ ", kWindowsStyle), "c:\\data");
  EXPECT_EQ(normalize_path_key("C:\\\\", kWindowsStyle), "c:\\");
}

TEST(Exclude, LinuxPathRulesAreExactGlobsAndNamesIgnoreCase) {
  ExcludeRules r;
  r.paths = {"/home/Ann/Cache/"};
  r.globs = {"/HOME/*/tmp"};
  r.names = {"Build"};
  ExclusionFilter f = compile_exclude_filter(r);
  EXPECT_TRUE(is_excluded_folder(f, "Cache", "/home/Ann/Cache"));
  EXPECT_FALSE(is_excluded_folder(f, "cache", "/home/Ann/cache"));
  // The star runs across separators, taking bob/x here, and the fixed parts of the glob match in
  // either case.
  EXPECT_TRUE(is_excluded_folder(f, "tmp", "/home/bob/x/TMP"));
  EXPECT_TRUE(is_excluded_folder(f, "BUILD", "/srv/BUILD"));
  EXPECT_FALSE(is_excluded_folder(f, "builds", "/srv/builds"));
  EXPECT_EQ(normalize_path_key("/"), "/");
  EXPECT_EQ(normalize_path_key("//"), "/");
  // Entries that compile to nothing are dropped, but still make the rules non-empty.
  ExcludeRules blank;
  blank.names = {"  "};
  EXPECT_FALSE(blank.empty());
  EXPECT_TRUE(compile_exclude_filter(blank).empty());
}

// Each preset, taken as the rule of its kind, leaves out the folders it names and no neighbour
// that only shares a name; a Windows path style offers only the Windows presets.
TEST(Exclude, LinuxPresetsReachTheirFoldersOnly) {
  EXPECT_EQ(exclude_presets(kWindowsStyle).size(), 6u);
  ExcludeRules r;
  for (const ExcludePreset& p : exclude_presets(kPosixStyle)) {
    // A preset's name is already the text of a rule, so it goes unchanged into the list that its
    // kind selects.
    auto& list = p.kind == PresetKind::Path   ? r.paths
                 : p.kind == PresetKind::Glob ? r.globs
                                              : r.names;
    list.push_back(p.name);
  }
  const ExclusionFilter f = compile_exclude_filter(r);
  const std::pair<const char*, bool> cases[] = {
      {"/home/ann/.local/share/Trash", true},
      {"/root/.local/share/Trash", true},
      {"/media/usb/.Trash-1000", true},
      {"/.snapshots", true},
      {"/home/ann/.local/share/containers", true},
      {"/var/lib/docker", true},
      {"/var/lib/flatpak", true},
      {"/var/lib/snapd", true},
      {"/home/ann/project/$Recycle.Bin", true},
      {"/home/ann/Trash", false},
      {"/home/ann/docker", false},
      {"/srv/var/lib/docker", false},
      {"/home/ann/containers", false},
  };
  for (const auto& [path, excluded] : cases) {
    const std::string_view p = path;
    // The name is what follows the last slash, so /.snapshots gives .snapshots. Both name and path
    // are passed because the filter mixes rules of different kinds.
    EXPECT_EQ(is_excluded_folder(f, p.substr(p.rfind('/') + 1), p), excluded) << path;
  }
}

TEST(Exclude, GlobMatcher) {
  EXPECT_TRUE(path_glob_matches(u32("*"), u32("")));
  EXPECT_TRUE(path_glob_matches(u32("**"), u32("")));
  EXPECT_FALSE(path_glob_matches(u32("?"), u32("")));
  // The stars can take X and YbZ, so the b after Y must not end the search for the final c.
  EXPECT_TRUE(path_glob_matches(u32("a*b*c"), u32("aXbYbZc")));
  EXPECT_FALSE(path_glob_matches(u32("a*b*c"), u32("aXbYbZ")));
  EXPECT_TRUE(path_glob_matches(u32("*.log"), u32("x/y.z.log")));
}

TEST(Exclude, UnexcludeRemovesEveryRuleThatHitsTheFolder) {
  ExcludeRules r;
  r.names = {"node_modules", " .Git ", "dist"};
  r.paths = {"/p/.git/"};
  r.globs = {"/p/*", "/q/*"};
  EXPECT_TRUE(unexclude_path(r, ".git", "/p/.git"));
  EXPECT_EQ(r.names, (std::vector<std::string>{"node_modules", "dist"}));
  EXPECT_TRUE(r.paths.empty());
  EXPECT_EQ(r.globs, (std::vector<std::string>{"/q/*"}));
  ExcludeRules before = r;
  // With no rule hitting the folder the call returns false and leaves the rules untouched.
  EXPECT_FALSE(unexclude_path(r, "src", "/z/src"));
  EXPECT_EQ(r, before);
}

TEST(Exclude, RulesFileIsReadStrictlyAndWrittenPretty) {
  scantest::ScratchEnv env;
  // The test does not create this folder: loading from it gives empty rules, and saving has to
  // make it.
  const std::string dir = env.data() + "/fresh";
  EXPECT_TRUE(load_exclude_rules(dir).empty());
  ExcludeRules r;
  r.names = {"tmp", "node_modules"};
  ASSERT_TRUE(save_exclude_rules(dir, r));
  std::ifstream in(exclude_rules_path(dir));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Names keep the order they were given in, so tmp stays ahead of node_modules, and the text ends
  // without a newline.
  EXPECT_EQ(text,
            "{\n  \"names\": [\n    \"tmp\",\n    \"node_modules\"\n  ],\n  \"paths\": [],\n  "
            "\"globs\": []\n}");
  EXPECT_EQ(load_exclude_rules(dir), r);

  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // An unknown key is ignored, but a repeated key, a wrong type or a top level that is no object
  // empties the result; the first names list is not salvaged.
  const Case cases[] = {
      {R"({"names":["tmp"]})", {"tmp"}},
      {R"({"names":["tmp"],"other":1})", {"tmp"}},
      {R"({"names":["tmp"],"names":["x"]})", {}},
      {R"({"names":"tmp"})", {}},
      {R"({"names":[1]})", {}},
      {R"(not json)", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // load below reads it.
    std::ofstream(exclude_rules_path(dir), std::ios::trunc) << c.text;
    ExcludeRules got = load_exclude_rules(dir);
    EXPECT_EQ(got.names, c.names) << c.text;
    EXPECT_TRUE(got.paths.empty() && got.globs.empty()) << c.text;
  }
}

TEST(Exclude, SavingOverRulesThatCannotBeUsedKeepsThem) {
  scantest::ScratchEnv env;
  const std::string dir = env.data() + "/kept";
  fs::create_directories(dir);
  const std::string damaged = R"({"names":["tmp"],"names":["x"]})";
  std::ofstream(exclude_rules_path(dir)) << damaged;
  ASSERT_TRUE(load_exclude_rules(dir).empty());
  ExcludeRules r;
  r.names = {"dist"};
  ASSERT_TRUE(save_exclude_rules(dir, r));
  EXPECT_EQ(load_exclude_rules(dir), r);
  std::ifstream in(exclude_rules_path(dir) + ".damaged");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), damaged);

  // Valid rules are simply replaced.
  ASSERT_TRUE(save_exclude_rules(dir, ExcludeRules{}));
  // The second save met a readable file, so it had nothing to set aside under a further name.
  EXPECT_FALSE(fs::exists(exclude_rules_path(dir) + ".damaged-2"));
}

}  // namespace
}  // namespace kv
