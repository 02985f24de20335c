/*
 * Checks the cleanup rules from their text to their use: reading and validating the TOML,
 * normalising names and paths for a path style, compiling path patterns, and matching paths and
 * globs against them. Variables and temp folders come from fixed functions handed in through a
 * PatternEnv, so the results do not depend on the machine's environment. The compiled form decides
 * how a pattern matches: a WholePath must equal the path, while Components are compared with its
 * last parts.
 */
#include "core/advice/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using kv::compile_path_pattern;
using kv::kPosixStyle;
using kv::kWindowsStyle;
using kv::path_pattern_matches;

// Stands in for the environment. The capitals and trailing slash in these values are deliberate:
// the expected patterns are lower-cased and have no separator at the end. A name not known here
// gives nullopt, which makes the pattern using it disappear.
std::optional<std::string> fake_var(std::string_view name, const kv::PathStyle&) {
  if (name == "xdg_cache_home") return std::string("/home/Ann/.cache/");
  if (name == "localappdata") return std::string("C:\\Users\\Demo\\AppData\\Local");
  // These bytes are not valid UTF-8, so a variable can be set and its pattern still be dropped.
  if (name == "bad") return std::string("\xff\xfe");
  return std::nullopt;
}
// Ends in a separator on purpose: %temp%\sub must still compile with a single backslash before
// sub. As fake_var knows no temp, the value of %temp% has to come from here.
std::string win_temp() { return "C:\\Users\\Demo\\AppData\\Local\\Temp\\"; }
std::string posix_temp() { return "/tmp"; }
const kv::PatternEnv kWinEnv{&fake_var, &win_temp};
const kv::PatternEnv kPosixEnv{&fake_var, &posix_temp};

std::set<std::string> ids_of(const kv::RuleSet& s) {
  std::set<std::string> out;
  for (const auto& r : s.rules) out.insert(r.id);
  return out;
}

TEST(RuleFiles, BothBuiltInSetsReadWithTheSameIdsInTheSameOrder) {
  const auto& w = kv::builtin_rules("windows");
  const auto& l = kv::builtin_rules("linux");
  // Asserted before the loop, which indexes the Linux rules by the Windows count.
  ASSERT_EQ(w.rules.size(), 20u);
  ASSERT_EQ(l.rules.size(), 20u);
  for (size_t i = 0; i < w.rules.size(); ++i) EXPECT_EQ(w.rules[i].id, l.rules[i].id);
  // A set folds equal ids together, so 20 entries mean that no id is used twice.
  EXPECT_EQ(ids_of(w).size(), 20u);
  EXPECT_EQ(std::count_if(w.rules.begin(), w.rules.end(),
                          [](const kv::Rule& r) { return r.kind == kv::RuleKind::Dir; }),
            13);
  // Normalised for their style: Windows patterns separate by backslash, Linux ones by slash.
  EXPECT_EQ(w.rules[11].paths[0], "appdata\\local\\google\\chrome\\user data\\*\\cache");
  EXPECT_EQ(l.rules[13].paths[0], "/var/crash");
  // Compares addresses, not contents: the default rules must be the same object as the Linux set,
  // so this expectation belongs to a Linux build.
  EXPECT_EQ(&kv::cleanup_rules(), &l);
}

TEST(RuleFiles, GradleIsGuardedByAProjectFileInBothSets) {
  for (const char* p : {"windows", "linux"}) {
    const kv::Rule& r = kv::builtin_rules(p).rules[3];
    // The rule is picked by position, so this stops the test if the order of the built-in rules
    // has changed, before the guard checks look at a different rule.
    ASSERT_EQ(r.id, "dev-caches");
    ASSERT_EQ(r.guards.size(), 1u) << p;
    EXPECT_EQ(r.guards[0].names, std::vector<std::string>{".gradle"});
    EXPECT_TRUE(std::count(r.guards[0].siblings_any.begin(), r.guards[0].siblings_any.end(),
                           "build.gradle.kts"));
  }
}

TEST(RuleFiles, StrictReading) {
  // The smallest text that reads. Most cases add one line to it, so a refusal can be put down to
  // that line alone.
  const std::string ok = "[[rule]]\nid = \"x\"\nkind = \"dir\"\nrisk = \"safe\"\n";
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // The age limits sit on either side of the u32 maximum: 4294967295 reads, 4294967296 is refused
  // instead of wrapping to 0. Unknown keys are ignored, but a known key with the wrong type or an
  // unlisted value fails the whole text.
  const Case cases[] = {
      {"minimal", ok, true},
      {"extra key ignored", ok + "explain = \"words\"\n", true},
      {"no rule key", "title = 1\n", false},
      {"no risk", "[[rule]]\nid = \"x\"\nkind = \"dir\"\n", false},
      {"no id", "[[rule]]\nkind = \"dir\"\nrisk = \"safe\"\n", false},
      {"kind folder", "[[rule]]\nid = \"x\"\nkind = \"folder\"\nrisk = \"safe\"\n", false},
      {"risk unknown", "[[rule]]\nid = \"x\"\nkind = \"dir\"\nrisk = \"Safe\"\n", false},
      {"negative age", ok + "min_age_days = -1\n", false},
      {"age beyond u32", ok + "min_age_days = 4294967296\n", false},
      {"age at u32 max", ok + "min_age_days = 4294967295\n", true},
      {"names twice", ok + "names = [\"a\"]\nnames = [\"b\"]\n", false},
      {"names not a list", ok + "names = \"a\"\n", false},
      {"list of numbers", ok + "names = [1]\n", false},
      {"flag as text", ok + "contents = \"yes\"\n", false},
      {"size as float", ok + "min_size = 1.5\n", false},
      {"guard not tables", ok + "guard = [\"a\"]\n", false},
      {"broken toml", "[[rule]\n", false},
  };
  for (const Case& c : cases) {
    auto r = kv::load_cleanup_rules(c.text, kPosixStyle);
    EXPECT_EQ(r.has_value(), c.reads) << c.what << (r ? "" : ": " + r.error());
    // A case that reads although it should not has no error to look at; the expectation above has
    // already reported it.
    if (!c.reads && !r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // Both values of kind are valid by themselves, so it is the repetition that must be refused, not
  // settled by the last one.
  auto named = kv::load_cleanup_rules(ok + "kind = \"file\"\n", kPosixStyle);
  EXPECT_FALSE(named) << "a key given twice";
}

TEST(RuleFiles, NormalisationLowersNamesAndReadsSlashesAlike) {
  // Backslashes are escaped twice, once for C++ and once for TOML. The second path reaches the
  // loader as appdata\local\x, the same folder as the first one in Windows style.
  const std::string text =
      "[[rule]]\nid = \"Id\"\nkind = \"dir\"\nrisk = \"safe\"\nnames = [\"Node_Modules\"]\n"
      "paths = [\"AppData/Local/X\", \"appdata\\\\local\\\\x\"]\nlink = \"Dupes\"\n";
  auto w = kv::load_cleanup_rules(text, kWindowsStyle);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)[0].names[0], "node_modules");
  EXPECT_EQ((*w)[0].paths[0], "appdata\\local\\x");
  EXPECT_EQ((*w)[0].paths[1], "appdata\\local\\x");
  // Ids and links are kept as written; lower-casing is for names and paths.
  EXPECT_EQ((*w)[0].id, "Id");
  EXPECT_EQ((*w)[0].link, "Dupes");
  // On Linux a backslash is a name byte, so only the letters change.
  auto l = kv::load_cleanup_rules(text, kPosixStyle);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)[0].paths[0], "appdata/local/x");
}

TEST(PathPatterns, Compile) {
  struct Case {
    const char* pattern;
    bool windows;
    std::optional<std::string> whole;  // a whole path, else components
    std::vector<std::string> names;
    // Set where compiling must give no pattern at all, as for the unclosed %temp or an unknown
    // variable.
    bool dropped = false;
  };
  // A pattern becomes a whole path through a variable or, in POSIX style, a leading slash;
  // otherwise it is split into components, and empty pieces from doubled or trailing separators
  // vanish.
  const Case cases[] = {
      {"%temp%", true, "c:\\users\\demo\\appdata\\local\\temp", {}},
      {"%temp%\\sub", true, "c:\\users\\demo\\appdata\\local\\temp\\sub", {}},
      {"%temp", true, std::nullopt, {}, true},
      {"%no_such_variable%", true, std::nullopt, {}, true},
      {"%bad%\\x", true, std::nullopt, {}, true},
      {"%localappdata%\\crashdumps", true, "c:\\users\\demo\\appdata\\local\\crashdumps", {}},
      {"appdata\\\\local\\temp\\", true, std::nullopt, {"appdata", "local", "temp"}},
      {"%temp%", false, "/tmp", {}},
      {"%xdg_cache_home%/thumbnails", false, "/home/ann/.cache/thumbnails", {}},
      {"/var/tmp/", false, "/var/tmp", {}},
      {".cache/pip", false, std::nullopt, {".cache", "pip"}},
      // A Windows pattern has no anchored form: a leading separator is an empty piece.
      {"\\windows\\temp", true, std::nullopt, {"windows", "temp"}},
  };
  for (const Case& c : cases) {
    auto p = compile_path_pattern(c.pattern, c.windows ? kWindowsStyle : kPosixStyle,
                                  c.windows ? kWinEnv : kPosixEnv);
    if (c.dropped) {
      EXPECT_FALSE(p) << c.pattern;
      continue;
    }
    ASSERT_TRUE(p) << c.pattern;
    if (c.whole) {
      // Asserted because std::get throws when the variant holds the other alternative.
      ASSERT_TRUE(std::holds_alternative<kv::WholePath>(*p)) << c.pattern;
      EXPECT_EQ(std::get<kv::WholePath>(*p).path, *c.whole) << c.pattern;
    } else {
      ASSERT_TRUE(std::holds_alternative<kv::Components>(*p)) << c.pattern;
      EXPECT_EQ(std::get<kv::Components>(*p).names, c.names) << c.pattern;
    }
  }
}

TEST(PathPatterns, Match) {
  struct Case {
    const char* pattern;
    const char* path;
    bool windows;
    bool matches;
  };
  // A star stands for exactly one component: default and profile 1 match, while no folder or a\b
  // in its place does not. Components match at the end of a path at any depth, so windows\temp
  // also fits e:\backup\windows\temp. A whole path fits neither its subfolders nor a longer path
  // ending in it.
  const Case cases[] = {
      {"appdata\\local\\google\\chrome\\user data\\*\\cache",
       "d:\\users\\demo\\appdata\\local\\google\\chrome\\user data\\default\\cache", true, true},
      {"appdata\\local\\google\\chrome\\user data\\*\\cache",
       "d:\\users\\demo\\appdata\\local\\google\\chrome\\user data\\profile 1\\cache", true, true},
      {"appdata\\local\\google\\chrome\\user data\\*\\cache",
       "d:\\users\\demo\\appdata\\local\\google\\chrome\\user data\\cache", true, false},
      {"appdata\\local\\google\\chrome\\user data\\*\\cache",
       "d:\\users\\demo\\appdata\\local\\google\\chrome\\user data\\a\\b\\cache", true, false},
      {"windows\\temp", "c:\\windows\\temp", true, true},
      {"windows\\temp", "e:\\backup\\windows\\temp", true, true},
      {"windows\\temp", "c:\\windows\\winsxs\\temp", true, false},
      {"%temp%", "c:\\users\\demo\\appdata\\local\\temp\\", true, true},
      {"%temp%", "c:\\users\\demo\\appdata\\local\\temp\\sub", true, false},
      {"/var/tmp", "/var/tmp", false, true},
      {"/var/tmp", "/home/ann/var/tmp", false, false},
      {"var/tmp", "/home/ann/var/tmp", false, true},
      {"", "/anything", false, true},
  };
  for (const Case& c : cases) {
    const kv::PathStyle& st = c.windows ? kWindowsStyle : kPosixStyle;
    // The Windows environment serves both styles, since the one variable in the table, %temp%, is
    // used with Windows rows.
    auto p = compile_path_pattern(c.pattern, st, kWinEnv);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(path_pattern_matches(c.path, *p, st), c.matches) << c.pattern << " / " << c.path;
  }
}

TEST(Globs, Match) {
  struct Case {
    const char* glob;
    const char* name;
    bool matches;
  };
  // A star may stand for nothing, a question mark needs one code point, and the glob must cover
  // the whole name. In aXbYbZc the stars take X and YbZ, or XbY and Z; without the final c no
  // split works.
  const Case cases[] = {
      {"thumbcache_*.db", "thumbcache_256.db", true},
      {"thumbcache_*.db", "thumbcache_.db", true},
      {"thumbcache_*.db", "thumbcache_1.db.bak", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},  // one code point of two bytes
      {"*", "", true},
      {"", "", true},
      {"?", "", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"tmux-*", "tmux-1000", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kv::glob_matches(c.glob, c.name), c.matches) << c.glob << " / " << c.name;
}

TEST(UnderNames, VariablesGiveTheirLastComponent) {
  // A plain name passes through, /home/Ann/.cache/ is cut to .cache despite its trailing slash,
  // and the unset variable leaves no entry behind.
  auto out =
      kv::resolve_under_names({"downloads", "%xdg_cache_home%", "%unset%"}, kPosixStyle, kPosixEnv);
  EXPECT_EQ(out, (std::vector<std::string>{"downloads", ".cache"}));
}

}  // namespace
