// The catalogue as this platform sees it (base plus overlay): every language holds the same
// keys with the same placeholders, and every key that the code names is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/frame/i18n.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The six translated languages. Language::Qps is left out on purpose: its keys are compared with
// English in one separate check.
const Language kLangs[] = {Language::En, Language::ZhTw, Language::ZhCn,
                           Language::Ja, Language::Ko,   Language::Es};

// Tells which languages carry no singular texts. The key test uses it to pick the key set that a
// language is measured against.
bool is_cjk(Language l) {
  return l == Language::ZhTw || l == Language::ZhCn || l == Language::Ja || l == Language::Ko;
}

// Returns a sorted set without duplicates, which std::set_difference below needs, so the order
// that catalogue_keys() gives does not matter.
std::set<std::string> keys_of(Language l) {
  auto v = catalogue_keys(l);
  return {v.begin(), v.end()};
}

// Collects the names inside braces as a set, so a translation may move a placeholder or repeat it:
// "{id} of {id}" gives just "id". A brace pair counts only when its content starts with a letter,
// so "{1}" is ignored.
std::set<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{([A-Za-z][A-Za-z0-9_]*)\})");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.insert((*it)[1]);
  return out;
}

TEST(Catalogue, SameKeysInEveryLanguage) {
  auto en = keys_of(Language::En);
  ASSERT_FALSE(en.empty());
  std::set<std::string> en_plain;
  for (const auto& k : en) {
    // A singular text is picked through its plain key, so "x.files_one" is no use without
    // "x.files"; 4 is the length of "_one". Plain keys go to en_plain, the set expected of the CJK
    // languages.
    if (k.ends_with("_one")) {
      EXPECT_TRUE(en.count(k.substr(0, k.size() - 4))) << k << " has no plain key";
    } else {
      en_plain.insert(k);
    }
  }
  for (Language l : kLangs) {
    SCOPED_TRACE(lang_code(l));
    auto got = keys_of(l);
    // The CJK languages must hold the plain keys alone, so a "_one" key in one of them is reported
    // as extra.
    const auto& want = is_cjk(l) ? en_plain : en;
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "missing: " << testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "extra: " << testing::PrintToString(extra);
  }
  EXPECT_EQ(keys_of(Language::Qps), en);
}

TEST(Catalogue, PlaceholdersMatchEnglish) {
  for (Language l : kLangs) {
    for (const auto& k : keys_of(l)) {
      auto mine = lookup_text(l, k);
      auto english = lookup_text(Language::En, k);
      // Stops the test before an empty result is dereferenced below.
      ASSERT_TRUE(mine);
      if (!english) continue;  // reported by the key-set test
      EXPECT_EQ(placeholders(*mine), placeholders(*english))
          << lang_code(l) << " " << k << ": " << *mine;
    }
  }
}

// String literals of a C++ source, escapes left as written; raw strings are skipped.
std::vector<std::string> literals(const std::string& src) {
  std::vector<std::string> out;
  // Each branch leaves i on the last character of what it skipped, and the ++i of the loop then
  // steps past it. An unclosed comment or raw string ends the scan with the literals found so far.
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (c == '\'') {
      // Character literals are stepped over so that the quote in '"' does not open a string. A
      // backslash moves two characters on, so '\'' ends at the right quote.
      size_t j = i + 1;
      while (j < src.size() && src[j] != '\'') j += src[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {
      // The closing mark is rebuilt from the delimiter. For R"re(x)re" the parenthesis is at i +
      // 4, so two characters are taken from i + 2 and the search is for )re" after it.
      size_t open = src.find('(', i);
      if (open == std::string::npos) break;
      std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t close = src.find(delim, open);
      if (close == std::string::npos) break;
      i = close + delim.size() - 1;
    } else if (c == '"') {
      size_t j = i + 1;
      std::string lit;
      // A plain literal cannot span lines, so a newline ends it too and a stray quote spoils no
      // more than its own line.
      while (j < src.size() && src[j] != '"' && src[j] != '\n') {
        // Copies the backslash here and the escaped character on the next line, so \" does not end
        // the literal.
        if (src[j] == '\\' && j + 1 < src.size()) lit += src[j++];
        lit += src[j++];
      }
      out.push_back(lit);
      i = j;
    }
  }
  return out;
}

// A text shaped like a catalogue key of a family the catalogue has: "family.name[.more]".
bool looks_like_key(const std::string& s, const std::set<std::string>& families) {
  static const std::regex shape(R"([a-z]+\.[A-Za-z0-9][A-Za-z0-9_.-]*)");
  // A text with a final dot, such as "err.a.", is taken as no complete key.
  if (!std::regex_match(s, shape) || s.back() == '.') return false;
  // File names have the shape of keys: "tags.json" would pass as key "json" of family "tags"
  // without this list.
  static const char* const kFileExts[] = {".json", ".bin", ".toml", ".kvqi", ".html",
                                          ".js",   ".css", ".png",  ".txt",  ".csv",
                                          ".xlsx", ".tmp", ".jpg",  ".xml"};
  for (const char* e : kFileExts)
    if (s.ends_with(e)) return false;
  // Only families that the caller passes count, so dotted text such as "foo.bar" is not reported
  // when there is no family "foo".
  return families.count(s.substr(0, s.find('.'))) != 0;
}

TEST(Catalogue, EveryKeyTheCodeNamesExists) {
  const char* root = std::getenv("KV_SOURCE_DIR");
  if (!root) GTEST_SKIP() << "KV_SOURCE_DIR is not set (ctest sets it to the source tree)";
  auto en = keys_of(Language::En);
  std::set<std::string> families;
  for (const auto& k : en) families.insert(k.substr(0, k.find('.')));
  // Matches a key written directly in a lookup call, with at most one argument before it, as in
  // translate_in(Language::En, "mig.kind". Unlike the literal scan it asks for no known family, so
  // a misspelt family is caught as well.
  static const std::regex call(
      R"re(\b(?:translate|translate_in|lookup_text)\s*\(\s*(?:[A-Za-z_:().]+\s*,\s*)?"([^"]+)")re");

  std::map<std::string, std::string> missing;  // key -> first file naming it
  size_t files = 0;
  for (const char* area : {"core", "app"}) {
    fs::path dir = fs::path(root) / area;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++files;
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      std::string src = ss.str();
      std::string rel = fs::relative(e.path(), root).string();
      for (std::sregex_iterator it(src.begin(), src.end(), call), end; it != end; ++it) {
        std::string key = (*it)[1];
        if (!en.count(key)) missing.emplace(key, rel);
      }
      // The second pass finds keys that reach a lookup through a table or a variable. emplace
      // keeps the first entry, so a key named in several places is reported once.
      for (const auto& lit : literals(src))
        if (looks_like_key(lit, families) && !en.count(lit)) missing.emplace(lit, rel);
    }
  }
  // With a wrong source folder nothing would be scanned and nothing be missing, so a minimum
  // number of files is required.
  EXPECT_GT(files, 10u);
  for (const auto& [key, where] : missing)
    ADD_FAILURE() << where << " names the key " << key << ", not in the catalogue";
}

// Each line of the sample tries one rule: a comment, a call, a table with a file name and a bare
// prefix, a quote as a character literal, and a raw string. If the quote were taken as the start
// of a string, the scan would go out of step.
TEST(Catalogue, LiteralScannerFindsKeysAndSkipsTheRest) {
  std::string src = R"src(
    // translate("in.comment")
    auto a = translate("err.noNode", {{"id", x}});
    const char* t[] = {"mig.inUse", "tags.json", "rule.", "x"};
    char q = '"';
    auto r = R"(err.inRaw)";
  )src";
  auto lits = literals(src);
  std::set<std::string> families{"err", "mig", "tags", "rule"};
  std::vector<std::string> keys;
  for (const auto& l : lits)
    if (looks_like_key(l, families)) keys.push_back(l);
  EXPECT_EQ(keys, (std::vector<std::string>{"err.noNode", "mig.inUse"}));
}

}  // namespace
}  // namespace kv
