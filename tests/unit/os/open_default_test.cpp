// Opening with the default program through the real desktop lookup: a private opener is made
// the user's default for plain text, and the file it is handed must be the item itself, even
// when its name is full of quotes, spaces and shell syntax.
#include <gtest/gtest.h>

#if __has_include(<gio/gio.h>)
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/os/shell.h"
#include "support/temp_env.h"

extern char** environ;

namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OpenWithDefaultProgram, HandsTheExactFileToTheUsersDefault) {
  // The desktop's lookup reads the user's folders once per process, so the opening itself
  // runs in a child that starts with the private folders already in place.
  if (const char* item = std::getenv("KV_OPEN_ITEM")) {
    auto r = kv::os::real_desktop_calls().launch_default(kv::os::file_uri(item));
    std::_Exit(r ? 0 : 3);
  }
  kvtest::TempEnv env;
  std::string marker = env.path("tmp/opened-with");
  std::string opener = env.path("home/opener.sh");
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker << ".part' && mv '"
                        << marker << ".part' '" << marker << "'\n";
  chmod(opener.c_str(), 0755);
  std::filesystem::create_directories(env.path("data/applications"));
  std::ofstream(env.path("data/applications/kvtest-opener.desktop"))
      << "[Desktop Entry]\nType=Application\nName=kvtest opener\nExec=" << opener
      << " %f\nMimeType=text/plain;\nNoDisplay=true\n";
  std::ofstream(env.path("config/mimeapps.list"))
      << "[Default Applications]\ntext/plain=kvtest-opener.desktop\n";

  std::string item = env.path("home/My \"notes\"; $(touch pwned) `id` 'x'.txt");
  std::ofstream(item) << "plain text\n";

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("KV_OPEN_ITEM=" + item);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=OpenWithDefaultProgram.HandsTheExactFileToTheUsersDefault";
  char prog[] = "kv_test_os";
  char* argv[] = {prog, filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the desktop refused to open the item";

  for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(read_file(marker), item);
  EXPECT_FALSE(std::filesystem::exists(env.path("home/pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace

#else

TEST(OpenWithDefaultProgram, HandsTheExactFileToTheUsersDefault) {
  GTEST_SKIP() << "built without GIO (no window shell in this build)";
}

#endif
