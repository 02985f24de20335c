// The release manifest: the entry of this platform, the fields as offered, and the faults
// named with their position.
#include <gtest/gtest.h>

#include "core/frame/i18n.h"
#include "core/update/manifest.h"

namespace {

using kv::update::parse_manifest;

TEST(Manifest, OffersThisPlatformsEntry) {
  kv::set_current_language(kv::Language::En);
  // Both Linux keys are present with different addresses, and the "-run" one must win although it
  // comes second. The version has blanks around it to be trimmed, and the unknown members "extra"
  // and "x" must be ignored.
  auto r = parse_manifest(R"({"version": " v1.2.0 ", "notes": "n", "pub_date": "2026-12-01",
    "notes_i18n": {"zh-TW": "z", "en": "e", "ja-JP": "j", "en": "e2"}, "extra": [1],
    "platforms": {"linux-x86_64": {"url": "https://b/x.run", "signature": "s2"},
                  "linux-x86_64-run": {"url": "https://a/x.run", "signature": "s1", "x": 1},
                  "windows-x86_64": {"url": "https://w", "signature": "w"}}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const auto& u = **r;
  EXPECT_EQ(u.version, "v1.2.0");
  EXPECT_EQ(u.notes, "n");
  EXPECT_EQ(u.pub_date, "2026-12-01");
  EXPECT_EQ(u.url, "https://a/x.run");
  EXPECT_EQ(u.signature, "s1");
  // Copied into a vector so that the comparison covers order as well as content: the languages
  // come out sorted, not as written, and the repeated "en" keeps its later text "e2".
  std::vector<std::pair<std::string, std::string>> notes(u.notes_i18n.begin(), u.notes_i18n.end());
  EXPECT_EQ(notes, (decltype(notes){{"en", "e2"}, {"ja-JP", "j"}, {"zh-TW", "z"}}));

  // With only the plain key present, that entry is used. The optional fields are left out and must
  // come back empty instead of causing a fault.
  auto fallback = parse_manifest(
      R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})");
  ASSERT_TRUE(fallback && *fallback);
  EXPECT_EQ((*fallback)->url, "u");
  EXPECT_EQ((*fallback)->notes, "");
  EXPECT_TRUE((*fallback)->notes_i18n.empty());

  // A well-formed manifest without an entry for this platform is no error: the outer result
  // succeeds and the inner optional is empty. Callers have to test both levels.
  auto other = parse_manifest(
      R"({"version": "2.0.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST(Manifest, FaultsNameWhatAndWhere) {
  kv::set_current_language(kv::Language::En);
  struct Case {
    const char* text;
    const char* want;  // a part of the message
  } cases[] = {
      {"{\"version\": \"1.0.0\"}", "missing field `platforms` at line 1 column 21"},
      {"{\n \"platforms\": {}\n}", "missing field `version` at line 3 column 2"},
      {"{\"version\": 1, \"platforms\": {}}", "`version` at line 1 column 15"},
      {"{\"version\": \"1.0.0\", \"version\": \"2.0.0\", \"platforms\": {}}",
       "duplicate field `version`"},
      {"{\"version\": \"1.0.0\", \"platforms\": {\"linux-x86_64\": {\"url\": \"a\", \"url\": "
       "\"b\", \"signature\": \"s\"}}}",
       "duplicate field `url`"},
      {"{\"version\": \"1.0.0\", \"platforms\": {\"linux-x86_64\": {\"url\": \"a\"}}}",
       "missing field `signature`"},
      {"{\"version\": \"1.0.0\",\n  \"platforms\": x}", "at line 2 column 16"},
      {"", "at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Repeated fields are faults both at the top level and inside a platform entry, even though
    // unknown members are tolerated.
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with("The update information has the wrong format ("))
        << r.error();
    // The wanted text is only searched for, so a case can pin the field name, the position or both
    // without fixing the rest of the message.
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
  // Inside the maps a repeated platform keeps its last entry.
  auto last = parse_manifest(R"({"version": "1.0.0", "platforms": {
      "linux-x86_64": {"url": "a", "signature": "s"}, "linux-x86_64": {"url": "b", "signature": "t"}}})");
  ASSERT_TRUE(last && *last) << (last ? "" : last.error());
  EXPECT_EQ((*last)->url, "b");
}

}  // namespace
