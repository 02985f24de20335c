// The process facts and the whole-file calls of the platform layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/os/fs.h"
#include "core/os/sys.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(ProcessFacts, StartTicksFromStatAndTheAge) {
  // The start time is field 22 of the line. The program name may hold spaces and parentheses, so
  // the fields are counted from the last closing one: the name in the second row is "a ) b (c)"
  // and the answer 42. A line that ends too early gives no value.
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"123 (kv) S 1 123 123 0 -1 4194560 100 0 0 0 1 0 0 0 20 0 1 0 98765 1000 10 "
       "18446744073709551615\n",
       98765},
      {"123 (a ) b (c)) S 1 123 123 0 -1 4194560 100 0 0 0 1 0 0 0 20 0 1 0 42 1000\n", 42},
      {"123 (kv) S 1 2 3", std::nullopt},
      {"no parenthesis", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::parse_stat_start_ticks(c.text), c.want) << c.text;
  auto age = os::process_age_ms();
  ASSERT_TRUE(age);
  // A loose bound that still catches a wrong unit or an age counted from the wrong moment.
  EXPECT_LT(*age, 24ull * 3600 * 1000);
}

TEST(WholeFiles, AtomicWriteReplacesInOneStepAndLeavesNothingBehind) {
  kvtest::TempEnv env;
  const std::string dir = env.path("tmp/store");
  fs::create_directories(dir);
  const std::string file = dir + "/tags.json";
  ASSERT_TRUE(os::atomic_write(file, "first"));
  // The explicit length of 7 keeps the bytes after the zero; without it the string would end at
  // "se".
  ASSERT_TRUE(os::atomic_write(file, std::string("se\0cond", 7)));
  auto back = os::read_file(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("se\0cond", 7));
  // One entry, the target itself, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A target that cannot be replaced (a folder) keeps what it was, and no temporary file stays.
  fs::create_directories(dir + "/held");
  auto refused = os::atomic_write(dir + "/held", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EISDIR) << refused.error().text;
  EXPECT_TRUE(fs::is_directory(dir + "/held"));
  // Two entries: tags.json and the folder held.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  // A missing parent folder is an error; it is not created.
  EXPECT_FALSE(os::atomic_write(dir + "/missing/x.json", "x"));
}

TEST(WholeFiles, ReadFileGivesTheBytesOrTheSystemsError) {
  kvtest::TempEnv env;
  const std::string file = env.path("tmp/a.bin");
  std::ofstream(file, std::ios::binary) << std::string(200000, 'k');
  auto got = os::read_file(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 200000u);
  EXPECT_EQ(os::read_file(env.path("tmp/none")).error().code, ENOENT);
  EXPECT_EQ(os::read_file(env.path("tmp")).error().code, EISDIR);
  fs::create_symlink(file, env.path("tmp/link"));
  EXPECT_FALSE(os::read_file(env.path("tmp/link")));  // links are not followed
}

}  // namespace
}  // namespace kv
