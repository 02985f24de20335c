// The catalogue's lookup rules, the language codes and the number formats.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/os/locale.h"
#include "support/temp_env.h"

namespace kv {
namespace {

// The current language is shared by the process, so it is reset before and after each test, some
// of which switch it.
class I18n : public ::testing::Test {
 protected:
  void SetUp() override { set_current_language(Language::En); }
  void TearDown() override { set_current_language(Language::En); }
};

// A key of the catalogue that has a singular variant in English, and its count placeholder.
std::string key_with_singular() {
  auto keys = catalogue_keys(Language::En);
  // binary_search below needs sorted keys, and sorting also makes the choice the same on each run.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    if (!k.ends_with("_one")) continue;
    std::string plain = k.substr(0, k.size() - 4);
    if (std::binary_search(keys.begin(), keys.end(), plain)) return plain;
  }
  // Empty when no pair exists; the test that uses it asserts on that first.
  return {};
}

// Goes through the substitution rules on one short text. A placeholder without a matching argument
// stays visible, and an unknown key comes back as its own text.
TEST_F(I18n, PlaceholdersFallbacksAndTheBareKey) {
  EXPECT_EQ(translate("err.noNode", {{"id", "7"}}), "Item 7 does not exist");
  EXPECT_EQ(translate("err.noNode"), "Item {id} does not exist");  // no arguments: text as written
  EXPECT_EQ(translate("err.noNode", {{"x", "1"}}), "Item {id} does not exist");  // no such argument
  // Inserted values are not searched again: "{count}" comes in as the value of id and stays,
  // although an argument count is given.
  EXPECT_EQ(translate("err.noNode", {{"id", "{count}"}, {"count", "1"}}),
            "Item {count} does not exist");
  // When a name is given twice, the first value is used.
  EXPECT_EQ(translate("err.noNode", {{"id", "a"}, {"id", "b"}}), "Item a does not exist");
  EXPECT_EQ(translate("no.such.key", {{"id", "1"}}), "no.such.key");
  EXPECT_FALSE(lookup_text(Language::En, "no.such.key"));
  EXPECT_EQ(rule_evidence_text("no-such-rule"), "");  // never the bare key
  // Braces that hold no argument name, and a "{" without "}", stay as they are.
  EXPECT_EQ(translate_in(Language::En, "mig.kind", {{"k", "{\"a\": {v}"}, {"v", "2"}}),
            "; {\"a\": {v} 2");
  // Every language falls back to English for a key it lacks.
  EXPECT_EQ(lookup_text(Language::Ja, "no.such.key"), std::nullopt);
  // Relies on the languages having the values 0 to 6, the six translated ones and Qps.
  for (int l = 0; l < 7; ++l) EXPECT_TRUE(lookup_text(static_cast<Language>(l), "err.noNode"));
}

TEST_F(I18n, EchoedInputIsCutToAReadableLengthInWholeCharacters) {
  // The longest text that stays whole. Cutting it to kEchoEnd characters on each side plus one
  // ellipsis would give the same number of characters, so nothing would be gained.
  const std::string edge(2 * kEchoEnd + 1, 'a');
  EXPECT_EQ(echo_text(edge), edge);
  EXPECT_EQ(echo_text("caf\xC3\xA9"), "caf\xC3\xA9");
  // The byte FF can never occur in UTF-8 and is replaced by U+FFFD, written as EF BF BD.
  EXPECT_EQ(echo_text("bad\xFFname"), "bad\xEF\xBF\xBDname");
  // A megabyte path: its start and its end stay, around one ellipsis.
  std::string path = "/home/" + std::string(1 << 20, 'd') + "/report.pdf";
  std::string cut = echo_text(path);
  EXPECT_EQ(cut.substr(0, 6), "/home/");
  EXPECT_TRUE(cut.ends_with("/report.pdf"));
  // The ends are ASCII, one byte per character, and the ellipsis takes three bytes.
  EXPECT_EQ(cut.size(), 2 * kEchoEnd + 3);
  // Characters of several bytes are never split, whatever their position.
  for (size_t lead : {size_t{0}, size_t{1}, size_t{2}}) {
    std::string wide = std::string(lead, 'x');
    for (int i = 0; i < 500; ++i) wide += "\xE6\xBC\xA2";  // U+6F22
    std::string w = echo_text(wide);
    EXPECT_TRUE(is_valid_utf8(w)) << lead;
    // At most 2 * kEchoEnd characters and the ellipsis remain, with three bytes at most for each.
    EXPECT_LE(w.size(), 3 * (2 * kEchoEnd + 1)) << lead;
  }
  // The catalogue cuts every placeholder value in the one place it substitutes them.
  std::string msg = translate("err.noNode", {{"id", path}});
  // The value is shortened, but the words of the message around it stay whole.
  EXPECT_EQ(msg, "Item " + cut + " does not exist");
}

// For English, Spanish and the pseudo-locale a count of "1" must give the same text as asking for
// the "_one" key by name.
TEST_F(I18n, SingularVariantOnlyWhereTheLanguageHasOne) {
  std::string key = key_with_singular();
  ASSERT_FALSE(key.empty()) << "the catalogue has no singular variant";
  std::string one = key + "_one";
  struct Case {
    Language lang;
    bool singular;
  } cases[] = {{Language::En, true},    {Language::Es, true},    {Language::Qps, true},
               {Language::ZhTw, false}, {Language::ZhCn, false}, {Language::Ja, false},
               {Language::Ko, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(lang_code(c.lang));
    std::string want = translate_in(c.lang, c.singular ? one : key, {{"count", "1"}});
    EXPECT_EQ(translate_in(c.lang, key, {{"count", "1"}}), want);
    // Only the exact text "1" picks the variant.
    std::string plain = *lookup_text(c.lang, key);
    // The count is compared as text and not as a number, so "01" and "1.0" take the plain form
    // although they equal one.
    for (const char* not_one : {"01", "1.0", "2", " 1"}) {
      std::string want_plain = plain;
      // Fills in the plain text by hand, so the expected value does not come from the function
      // under test; 7 is the length of "{count}". The values hold no braces, so the search comes
      // to an end.
      for (size_t at = want_plain.find("{count}"); at != std::string::npos;
           at = want_plain.find("{count}", at))
        want_plain.replace(at, 7, not_one);
      EXPECT_EQ(translate_in(c.lang, key, {{"count", not_one}}), want_plain) << not_one;
    }
  }
  EXPECT_TRUE(lookup_text(Language::En, one));
  // Asking for the singular key by name in Japanese reaches the English text through the fallback.
  EXPECT_EQ(lookup_text(Language::Ja, one),
            lookup_text(Language::En, one));  // CJK holds no variant of its own
}

// The result stands in brackets, some letters get accents, and tildes lengthen the text by two
// fifths, rounded up, in groups of five. "abc" has 3 characters, so 1.2 becomes 2 tildes; the 14
// characters of the next text give 5.6 and so 6.
TEST_F(I18n, PseudoLocale) {
  EXPECT_EQ(pseudo_localize(""), "\u27E6\u27E7");
  EXPECT_EQ(pseudo_localize("abc"), "\u27E6\u00E1b\u00E7 ~~\u27E7");
  EXPECT_EQ(pseudo_localize("AEOaceinou xyz"),
            "\u27E6\u00C5\u00C9\u00D6\u00E1\u00E7\u00E9\u00ED\u00F1\u00F3\u00FA xyz ~~~~~ ~\u27E7");
  // Characters, not bytes, decide the padding: five two-byte letters give two tildes.
  EXPECT_EQ(pseudo_localize("\u00E9\u00E9\u00E9\u00E9\u00E9"),
            "\u27E6\u00E9\u00E9\u00E9\u00E9\u00E9 ~~\u27E7");
  set_current_language(Language::Qps);
  // The padding is worked out after the substitution: "Item 7 does not exist" has 21 characters,
  // which gives 8.4 and so 9 tildes. With "{id}" still in place it would be 10.
  EXPECT_EQ(translate("err.noNode", {{"id", "7"}}),
            "\u27E6It\u00E9m 7 d\u00F3\u00E9s \u00F1\u00F3t \u00E9x\u00EDst ~~~~~ ~~~~\u27E7");
  // A missing key is treated like any other text, so it stands out in the same way; its 6
  // characters give 3 tildes.
  EXPECT_EQ(translate("no.key"), "\u27E6\u00F1\u00F3.k\u00E9y ~~~\u27E7");
  // translate_in never pseudo-localises.
  EXPECT_EQ(translate_in(Language::Qps, "err.noNode", {{"id", "7"}}), "Item 7 does not exist");
}

// Case and surrounding spaces are ignored, but otherwise the code must match as a whole: "en-US"
// and "zh_tw" give None and are not reduced to a near match.
TEST_F(I18n, LanguageCodes) {
  struct Case {
    const char* text;
    Language want;
  } cases[] = {{"en", Language::En},      {" ZH-TW ", Language::ZhTw}, {"zh-CN", Language::ZhCn},
               {"ja", Language::Ja},      {"KO", Language::Ko},        {"es", Language::Es},
               {"qps", Language::Qps},    {"fr", Language::None},      {"", Language::None},
               {"zh_tw", Language::None}, {"en-US", Language::None}};
  for (const auto& c : cases) EXPECT_EQ(parse_lang_code(c.text), c.want) << c.text;
  // The way there and back also shows that no two languages share a code.
  for (int l = 0; l < 7; ++l)
    EXPECT_EQ(parse_lang_code(lang_code(static_cast<Language>(l))), static_cast<Language>(l));
  EXPECT_STREQ(lang_code(Language::None), "");
}

// Unlike language codes, tags from the system always lead to a usable language, with English for
// unknown ones. Chinese is split by script or region: Hant, TW and MO give the traditional form,
// while CN, SG and a bare "zh" give the simplified one. "qps" gives English, so the pseudo-locale
// cannot be reached this way.
TEST_F(I18n, LocaleTags) {
  struct Case {
    const char* tag;
    Language want;
  } cases[] = {{"zh-Hant-HK", Language::ZhTw}, {"zh_TW", Language::ZhTw}, {"zh-MO", Language::ZhTw},
               {"zh-CN", Language::ZhCn},      {"zh-SG", Language::ZhCn}, {"zh", Language::ZhCn},
               {"es-419", Language::Es},       {" ja-JP ", Language::Ja}, {"ko_KR", Language::Ko},
               {"pt-BR", Language::En},        {"fil", Language::En},     {"", Language::En},
               {"qps", Language::En}};
  for (const auto& c : cases) EXPECT_EQ(lang_from_locale_tag(c.tag), c.want) << c.tag;
}

// The rows fix the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, with empty values passed over. A
// value of "C" does count as set: it gives English even though LANG asks for Japanese.
TEST_F(I18n, SystemLanguageFromTheLocaleVariables) {
  kvtest::TempEnv env;
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    Language want;
  } cases[] = {
      {"zh_TW.UTF-8", std::nullopt, std::nullopt, std::nullopt,
       Language::ZhTw},  // the codeset is cut first
      {"zh_TW@euro:ja", std::nullopt, std::nullopt, std::nullopt, Language::ZhTw},
      {"::ko_KR:ja", std::nullopt, std::nullopt, std::nullopt,
       Language::Ko},  // first non-empty entry
      {"", "es_ES.UTF-8", "ja_JP", "ko_KR", Language::Es},
      {std::nullopt, std::nullopt, "ja_JP.eucJP", "ko_KR", Language::Ja},
      {std::nullopt, std::nullopt, std::nullopt, "zh_HK.Big5", Language::ZhTw},
      {std::nullopt, "C", std::nullopt, "ja_JP", Language::En},
      {std::nullopt, std::nullopt, std::nullopt, "POSIX", Language::En},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Language::En},
  };
  // Unsets a variable that the row leaves out, since a value from an earlier row, or from the
  // machine running the test, would otherwise decide the result.
  auto put = [&](const char* name, const std::optional<std::string>& v) {
    v ? env.set(name, *v) : env.unset(name);
  };
  for (const auto& c : cases) {
    put("LANGUAGE", c.language);
    put("LC_ALL", c.lc_all);
    put("LC_MESSAGES", c.lc_messages);
    put("LANG", c.lang);
    EXPECT_EQ(system_ui_lang(), c.want) << os::ui_language_tag();
  }
}

// Spanish starts grouping at five digits, so 9999 stays whole and 10000 becomes 10.000, while
// English and Japanese group from 1,000 on. The last row is the largest uint64_t value and gives
// the longest text possible.
TEST_F(I18n, NumberFormatsFollowTheLanguage) {
  struct Case {
    uint64_t n;
    const char* en;
    const char* es;
  } cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1,000", "1000"},
      {1234, "1,234", "1234"},
      {9999, "9,999", "9999"},
      {10000, "10,000", "10.000"},
      {12345, "12,345", "12.345"},
      {1234567, "1,234,567", "1.234.567"},
      {18446744073709551615ull, "18,446,744,073,709,551,615", "18.446.744.073.709.551.615"}};
  for (const auto& c : cases) {
    set_current_language(Language::En);
    EXPECT_EQ(grouped_integer(c.n), c.en);
    set_current_language(Language::Es);
    EXPECT_EQ(grouped_integer(c.n), c.es);
    set_current_language(Language::Ja);
    EXPECT_EQ(grouped_integer(c.n), c.en);
  }
  set_current_language(Language::En);
  // One decimal is always shown, and rounding can carry into the whole part, as 2.96 becomes 3.0.
  // The separator follows the language, a comma in Spanish.
  EXPECT_EQ(decimal_text(12.34), "12.3");
  EXPECT_EQ(decimal_text(0.0), "0.0");
  EXPECT_EQ(decimal_text(2.96), "3.0");
  set_current_language(Language::Es);
  EXPECT_EQ(decimal_text(12.34), "12,3");
}

}  // namespace
}  // namespace kv
