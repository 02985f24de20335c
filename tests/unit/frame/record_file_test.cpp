// The record file's three answers, and a save that makes its folders and replaces the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace kv
