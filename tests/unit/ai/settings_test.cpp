/*
 * Checks how the AI preferences and the cache of explanations are turned into text and back, and
 * how the preferences behave on disk. Text that breaks the rules is refused as a whole and gives
 * defaults or an empty cache, not a partial result. The tests on disk each work in their own
 * TempEnv.
 */
#include "core/ai/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/frame/data_dir.h"
#include "support/temp_env.h"

namespace {

using namespace kv::ai;
using kv::Explanation;
using kv::Level;

TEST(AiPrefsFile, ReadsOnlyWellFormedSettings) {
  const AiPrefs off{};
  const AiPrefs on_none{true, std::nullopt};
  const AiPrefs gemini{true, AiProvider::Gemini};
  // One bad member spoils everything: "Gemini" with a capital also turns enabled off. Unknown
  // members are ignored, but a repeated member, a number for a boolean or text after the object is
  // refused. An array is read by position, enabled first.
  struct Case {
    const char* text;
    AiPrefs want;
  } cases[] = {
      {R"({"enabled":true,"provider":"gemini"})", gemini},
      {R"({"provider":"gemini","enabled":true,"other":[1]})", gemini},
      {R"( {"enabled":true} )", on_none},
      {R"({"enabled":true,"provider":null})", on_none},
      {R"([true,"gemini"])", gemini},
      {R"({"provider":"gemini"})", off},
      {R"({"enabled":true,"provider":"Gemini"})", off},
      {R"({"enabled":true,"enabled":true})", off},
      {R"({"enabled":1})", off},
      {R"({"enabled":true} x)", off},
      {"", off},
  };
  for (const auto& c : cases) EXPECT_EQ(prefs_from_text(c.text), c.want) << c.text;
  EXPECT_EQ(prefs_to_text(gemini), R"({"enabled":true,"provider":"gemini"})");
  EXPECT_EQ(prefs_to_text(off), R"({"enabled":false,"provider":null})");
}

TEST(AiPrefsFile, FreshFolderReadsDefaultsAndWritesNothing) {
  kvtest::TempEnv env;
  reset_ai_slots();
  EXPECT_EQ(current_prefs(), AiPrefs{});
  EXPECT_FALSE(std::filesystem::exists(ai_prefs_path()));
  ASSERT_TRUE(save_ai_prefs({true, AiProvider::Codex}));
  // Resetting between the save and the read makes the check depend on the file and not on what is
  // still held in memory.
  reset_ai_slots();
  EXPECT_EQ(current_prefs(), (AiPrefs{true, AiProvider::Codex}));
}

TEST(AiPrefsFile, SettingsThatReadAsDefaultsAreKeptWhenSaved) {
  kvtest::TempEnv env;
  std::filesystem::create_directories(kv::data_dir());
  // The repeated member makes this text read as defaults, so the first save must set it aside as
  // ".damaged". The second save finds well-formed settings and replaces them without another copy.
  std::ofstream(ai_prefs_path()) << R"({"enabled":true,"enabled":true})";
  ASSERT_TRUE(save_ai_prefs({true, AiProvider::Gemini}));
  std::ifstream kept(ai_prefs_path() + ".damaged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}),
            R"({"enabled":true,"enabled":true})");
  ASSERT_TRUE(save_ai_prefs({false, std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(ai_prefs_path() + ".damaged-2"));
}

Explanation answer(const std::string& path, const std::string& title) {
  Explanation e;
  e.source = "gemini";
  e.title = title;
  // The value is p, one backslash, q, a space and é. In the cache text the backslash is doubled
  // while é stays as raw UTF-8.
  e.purpose = "p\\q \xc3\xa9";
  e.del = "d";
  e.after = "a";
  e.risk = Level::Keep;
  e.matched = path;
  return e;
}

TEST(AiCacheFile, RoundTripsAndRefusesDamage) {
  ExplainCache c;
  EXPECT_EQ(cache_to_text(c), "{\n  \"map\": {}\n}");
  // B goes in before A, so finding A first in the text shows that entries are sorted and not
  // written in order of insertion.
  c.map[cache_key("/home/u/B")] = answer("/home/u/B", "b");
  c.map[cache_key("/home/u/A")] = answer("/home/u/A", "a");
  const std::string text = cache_to_text(c);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"purpose\": \"p\\\\q \xc3\xa9\""), std::string::npos);
  EXPECT_LT(text.find("/home/u/A"), text.find("/home/u/B"));
  ExplainCache back = cache_from_text(text);
  EXPECT_EQ(back.map, c.map);

  // Names are case-sensitive here: two folders differing in case are two entries.
  EXPECT_EQ(ai_cache_lookup(back, "/home/u/a"), nullptr);
  ASSERT_NE(ai_cache_lookup(back, "/home/u/A"), nullptr);

  std::string damaged = text;
  // The 14 characters are exactly "risk": "keep" with its quotes. Only the first entry is changed,
  // yet both are lost: one unknown risk level empties the whole cache.
  damaged.replace(damaged.find("\"risk\": \"keep\""), 14, "\"risk\": \"maybe\"");
  EXPECT_TRUE(cache_from_text(damaged).map.empty());
  EXPECT_TRUE(cache_from_text("{}").map.empty());
  // Evidence may be missing.
  auto one = cache_from_text(R"({"map":{"/x":{"source":"codex","title":"t","purpose":"p",
      "delete":"d","after":"a","risk":"review","matched":"/x","inside":false}}})");
  EXPECT_EQ(one.map.size(), 1u);
}

}  // namespace
