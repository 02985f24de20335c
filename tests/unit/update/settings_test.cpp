// Update settings: reading update.json, resolving the source, the bytes written, and the
// address rule of every fetch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/harness.h"
#include "core/frame/i18n.h"
#include "core/os/fs.h"
#include "core/update/update_settings.h"
#include "support/temp_env.h"

namespace {

using kv::update::Settings;

// Makes the parent folder first, and opening the stream truncates, so the same path can be written
// again for the next case.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(UpdateSettings, ReadsTheFileOrFallsBackToTheDefaultsWhole) {
  kvtest::TempEnv env;
  const std::string p = env.path("u/update.json");
  // A missing field takes its own default and an unknown one is ignored, but any fault drops the
  // whole file: with "enabled" given as "no", the valid source beside it is lost too. A repeated
  // field counts as a fault even when both values agree.
  struct Case {
    const char* text;  // nullptr: no file
    std::string source;
    bool enabled;
  } cases[] = {
      {nullptr, "", true},
      {R"({"enabled": false})", "", false},
      {R"({"source": "https://x/latest.json", "enabled": false, "other": 1})",
       "https://x/latest.json", false},
      {R"({"source": "https://x", "enabled": "no"})", "", true},
      {R"({"source": 5})", "", true},
      {R"({"enabled": false, "enabled": false})", "", true},
      {R"({"enabled": false)", "", true},
      {"[]", "", true},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also works in the first round, and
    // the case without a file cannot see an earlier one.
    std::filesystem::remove(p);
    if (c.text) write(p, c.text);
    Settings s = kv::update::read_update_json(p);
    EXPECT_EQ(s.source, c.source) << (c.text ? c.text : "(none)");
    EXPECT_EQ(s.enabled, c.enabled) << (c.text ? c.text : "(none)");
  }
}

TEST(UpdateSettings, SourceComesFromTheFileThenTheProgramFolderThenTheBuild) {
  kvtest::TempEnv env;
  const std::string p = env.path("u/update.json");
  const std::string prog = env.path("prog");
  std::filesystem::create_directories(prog);
  const std::string fallback = "https://built-in/latest.json";
  // A source of blanks counts as unset and lets the side file speak. A real source in the JSON is
  // returned with its blanks as typed, whereas the side file's text is trimmed. A side file that
  // is blank or not valid UTF-8 is passed over for the fallback.
  struct Case {
    const char* json;
    const char* txt;  // update-source.txt, nullptr: none
    std::string want;
  } cases[] = {
      {nullptr, nullptr, fallback},
      {R"({"source": "   "})", " \t https://side/latest.json \r\n", "https://side/latest.json"},
      {R"({"source": " https://mine/latest.json "})", "https://side/latest.json",
       " https://mine/latest.json "},
      {nullptr, "   \n", fallback},
      {nullptr, "https://\xff\xfe/bad", fallback},
  };
  for (const auto& c : cases) {
    // Both files are cleared in every round, so a nullptr in the table really means that the file
    // is missing.
    std::filesystem::remove(p);
    std::filesystem::remove(prog + "/update-source.txt");
    if (c.json) write(p, c.json);
    if (c.txt) write(prog + "/update-source.txt", c.txt);
    EXPECT_EQ(kv::update::update_source(p, prog, fallback).source, c.want);
  }
  // Without a known program folder the side file is never read.
  write(prog + "/update-source.txt", "https://side/latest.json");
  // The last case above left no update.json, so the side file would win here if it were read;
  // getting the fallback shows that it was not.
  EXPECT_EQ(kv::update::update_source(p, std::nullopt, fallback).source, fallback);
}

TEST(UpdateSettings, FileBytesAreTwoSpaceIndentedWithoutTrailingNewline) {
  // The exact bytes matter: source comes before enabled, and an empty source is written out
  // instead of being left out.
  EXPECT_EQ(kv::update::update_json_text({"", false}),
            "{\n  \"source\": \"\",\n  \"enabled\": false\n}");
  // The quotes inside the address must be escaped, or the file would not read back as JSON.
  EXPECT_EQ(kv::update::update_json_text({"https://a/\"q\"", true}),
            "{\n  \"source\": \"https://a/\\\"q\\\"\",\n  \"enabled\": true\n}");
}

// A file that does not read as settings may still hold the user's address: a save keeps it.
TEST(UpdateSettings, SavingOverAnUnreadableFileKeepsItBeside) {
  kvtest::TempEnv env;
  const std::string p = env.path("u/update.json");
  std::filesystem::create_directories(env.path("u"));
  // The text breaks off inside "false", so it cannot be parsed although the address in it is still
  // legible.
  write(p, R"({"source": "https://mine/latest.json", "enabled": fals)");
  // The damaged file must not make the save fail: the old bytes move aside and the new settings
  // take the usual name.
  ASSERT_TRUE(kv::update::update_settings_write_to(p, Settings{"", false}));
  EXPECT_EQ(kv::update::read_update_json(p).enabled, false);
  std::ifstream kept(p + ".damaged");
  std::string bytes((std::istreambuf_iterator<char>(kept)), {});
  // The copy is compared byte for byte, so it has to be the original text and not something
  // rebuilt from what could be parsed.
  EXPECT_EQ(bytes, R"({"source": "https://mine/latest.json", "enabled": fals)");
  // A file that reads as settings is simply replaced.
  ASSERT_TRUE(kv::update::update_settings_write_to(p, Settings{"", true}));
  // The earlier ".damaged" file is still there, so another copy would need a new name; this checks
  // that a readable file did not cause one.
  EXPECT_FALSE(std::filesystem::exists(p + ".damaged-2"));
}

TEST(UpdateSettings, CommandsShowAndStoreTheSwitchKeepingTheSource) {
  kvtest::TempEnv env;
  kv::AppState st;
  // The commands take no path, so this is the file they are expected to use inside the test's data
  // folder.
  const std::string p = env.path("kvdata/update.json");
  // A build without a manifest address offers nothing unless a source is configured.
  auto v = kvtest::call(st, "update_settings");
  ASSERT_TRUE(v.ok) << v.error;
  // Availability follows from the source: with none stored and none built in, it is false even
  // though the switch is on by default.
  EXPECT_EQ(kv::dump_compact(v.value), R"({"available":false,"enabled":true,"source":""})");

  // An empty stored source stays empty: the fallback is not pinned into the file.
  ASSERT_TRUE(kvtest::call(st, "set_update_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(*kv::os::read_file(p), "{\n  \"source\": \"\",\n  \"enabled\": false\n}");

  write(p, R"({"source": " https://mine/latest.json ", "enabled": true})");
  ASSERT_TRUE(kvtest::call(st, "set_update_enabled", {{"enabled", false}}).ok);
  v = kvtest::call(st, "update_settings");
  // The switch was changed and the source came back with its blanks, so storing one setting does
  // not tidy up the other.
  EXPECT_EQ(kv::dump_compact(v.value),
            R"({"available":true,"enabled":false,"source":" https://mine/latest.json "})");

  // A data folder that cannot be made is reported with the system's words.
  write(env.path("blocker"), "x");
  // The data folder is placed below a regular file, so creating it fails whatever rights the user
  // has; a folder without write permission would not stop root.
  env.set("KORVANTEL_DATA_DIR", env.path("blocker/sub"));
  auto bad = kvtest::call(st, "set_update_enabled", {{"enabled", true}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("os error"), std::string::npos) << bad.error;
}

TEST(UpdateSettings, AddressRule) {
  kv::set_current_language(kv::Language::En);
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/latest.json", true},
      {"HTTPS://EXAMPLE.COM/LATEST.JSON", true},
      {"  https://example.com/x  ", true},
      {"https://", false},
      {"https:/", false},
      {"", false},
      {"http://localhost/latest.json", true},
      {"http://localhost", true},
      {"http://LOCALHOST:8080/a/b", true},
      {"http://127.0.0.1:9/x", true},
      {"http://[::1]:8443/latest.json", true},
      {"http://localhost.example.com/x", false},
      {"http://user@localhost/x", false},
      {"http://evil.com@localhost/x", false},
      {"http://127.0.0.2/x", false},
      {"http://localhost/a@b", true},
      {"http://localhost?q=@x", true},
      {"ftp://localhost/x", false},
      {"file:///etc/passwd", false},
      {"http://example.com/x", false},
  };
  for (const auto& c : cases) {
    auto r = kv::update::check_update_url(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    // Every refusal gives the same message, whether the scheme, the host or the form was at fault.
    if (!r) {
      EXPECT_EQ(r.error(), "The update source must be an https address");
    }
  }
}

}  // namespace
