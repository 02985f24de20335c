// The record file's three answers, and a save that makes its folders and replaces the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/frame/record_file.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(RecordFile, MissingUnreadableOrTheBytes) {
  kvtest::TempEnv env;
  std::ofstream(env.path("plain")) << "{\"a\":1}";
  std::ofstream(env.path("empty"));
  fs::create_directories(env.path("a-folder"));
  fs::create_symlink(env.path("plain"), env.path("link"));
  struct Case {
    const char* name;
    RecordState want;
    const char* bytes;
  } cases[] = {
      {"nothing-here", RecordState::missing, ""},
      {"no-folder/file", RecordState::missing, ""},
      {"plain/below-a-file", RecordState::missing, ""},
      {"a-folder", RecordState::unreadable, ""},
      {"link", RecordState::unreadable, ""},
      {"empty", RecordState::read, ""},
      {"plain", RecordState::read, "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    const RecordBytes r = load_record(env.path(c.name));
    EXPECT_EQ(r.state, c.want) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.error.text.empty(), c.want != RecordState::unreadable) << c.name << r.error.text;
  }
}

TEST(RecordFile, SaveMakesTheFoldersAndReplacesTheFile) {
  kvtest::TempEnv env;
  const std::string path = env.path("one/two/record.json");
  ASSERT_TRUE(save_record(path, "first"));
  ASSERT_TRUE(save_record(path, "second"));
  EXPECT_EQ(load_record(path).bytes, "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(env.path("one/two")), {}), 1);

  // A file where a folder must go: the save fails and says so.
  std::ofstream(env.path("blocker")) << "x";
  auto blocked = save_record(env.path("blocker/record.json"), "bytes");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().text.empty());
}

// The kept copies: what stood at the path before each save that found it unusable.
TEST(RecordFile, SaveKeepsAnUnusableFileBesideTheNewOne) {
  kvtest::TempEnv env;
  const std::string path = env.path("data/list.json");
  const RecordCheck usable = [](std::string_view b) { return b.starts_with("good"); };
  auto kept = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(env.path("data")))
      names.push_back(e.path().filename().string() + "=" + load_record(e.path().string()).bytes);
    std::sort(names.begin(), names.end());
    return names;
  };

  ASSERT_TRUE(save_record(path, "good 1", usable));  // nothing there: nothing kept
  ASSERT_TRUE(save_record(path, "bad 2", usable));   // a usable file is replaced
  EXPECT_EQ(kept(), (std::vector<std::string>{"list.json=bad 2"}));
  ASSERT_TRUE(save_record(path, "good 3", usable));
  std::ofstream(path, std::ios::trunc) << "bad 4";
  ASSERT_TRUE(save_record(path, "good 5", usable));
  EXPECT_EQ(kept(), (std::vector<std::string>{"list.json.damaged-2=bad 4",
                                              "list.json.damaged=bad 2", "list.json=good 5"}));

  // A link cannot be read as a record: the link itself is kept, its target left alone.
  std::ofstream(env.path("target")) << "target bytes";
  fs::remove(path);
  fs::create_symlink(env.path("target"), path);
  ASSERT_TRUE(save_record(path, "good 6", usable));
  EXPECT_TRUE(fs::is_symlink(env.path("data/list.json.damaged-3")));
  EXPECT_EQ(load_record(env.path("target")).bytes, "target bytes");
  EXPECT_EQ(load_record(path).bytes, "good 6");

  // A folder in the record's place stays, and the save fails.
  fs::remove(path);
  fs::create_directories(path + "/in the way");
  EXPECT_FALSE(save_record(path, "good 7", usable));
  EXPECT_TRUE(fs::is_directory(path + "/in the way"));
  fs::remove_all(path);

  // Where the file cannot be set aside, nothing is replaced.
  const std::string stuck = env.path("stuck/list.json");
  fs::create_directories(env.path("stuck"));
  std::ofstream(stuck) << "bad";
  const std::string folder = "'" + env.path("stuck") + "'";
  if (std::system(("chattr +i " + folder + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the scratch file system refuses chattr +i";
  auto refused = save_record(stuck, "good", usable);
  std::system(("chattr -i " + folder).c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(load_record(stuck).bytes, "bad");
}

}  // namespace
}  // namespace kv
