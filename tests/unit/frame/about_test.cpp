// The about answer: its fields in order, the language in force, and the data folder as given.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/harness.h"
#include "core/frame/i18n.h"
#include "support/temp_env.h"

namespace {

using kv::json;

TEST(About, AnswersNameVersionDateAndDataFolderWithoutCreatingIt) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  const std::string dir = env.path("not-yet/Korvantel data");
  env.set("KORVANTEL_DATA_DIR", dir);
  kv::AppState st;
  auto r = kvtest::call(st, "about");
  ASSERT_TRUE(r.ok) << r.error;
  // The expected order is not alphabetical, so this also requires that the JSON object keeps the
  // order of insertion.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "nameEn", "version", "buildDate", "dataDir"}));
  EXPECT_EQ(r.value["name"], "Korvantel");
  EXPECT_EQ(r.value["nameEn"], "Korvantel");
  // The whole string must match: 1.2.0 and 1.2.0-rc.1 pass, 1.2 does not.
  EXPECT_TRUE(std::regex_match(r.value["version"].get<std::string>(),
                               std::regex(R"(\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]+)?)")))
      << r.value["version"];
  // Checks the shape and the ranges, not the calendar: 2030-02-31 would pass.
  EXPECT_TRUE(std::regex_match(r.value["buildDate"].get<std::string>(),
                               std::regex(R"(20\d\d-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))")))
      << r.value["buildDate"];
  EXPECT_EQ(r.value["dataDir"], dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(About, NameFollowsTheLanguageAndPathsAreShownLossily) {
  kvtest::TempEnv env;
  env.set("KORVANTEL_DATA_DIR", env.path("bad\xff name"));
  kv::AppState st;
  kv::set_current_language(kv::Language::Qps);
  auto r = kvtest::call(st, "about");
  // Set back before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would run in the pseudo language.
  kv::set_current_language(kv::Language::En);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["name"], kv::pseudo_localize("Korvantel"));
  EXPECT_EQ(r.value["nameEn"], "Korvantel");
  // The byte 0xFF never occurs in valid UTF-8; it comes back as U+FFFD, the three bytes EF BF BD,
  // and the rest of the path is unchanged.
  EXPECT_EQ(r.value["dataDir"], env.path("bad\xEF\xBF\xBD name"));
}

}  // namespace
