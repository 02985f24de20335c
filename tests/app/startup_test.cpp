/*
 * Runs the program's startup steps on chosen argument lists and checks their traces: the returned
 * result, environment variables, folders on disk and the text on standard error. Environment
 * changes go through a TempEnv, and standard error is captured around a run wherever the log
 * matters. The language and the environment belong to the whole process, so a test sets the
 * variables it depends on before calling run_startup. One test forks, because it has to close
 * standard error for good.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/startup.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/os/paths.h"
#include "core/os/sys.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(Startup, UpdateHelperNeedsFourArgumentsAndTheSeparator) {
  using V = std::vector<std::string>;
  // The flag must come first, then two values, then "--"; whatever follows the separator is handed
  // on unread, even when it looks like an option.
  auto h = update_helper_request(
      {"--korvantel-update-helper", "/i/setup.run", "/p/korvantel", "--", "--scan", "/x"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->installer, "/i/setup.run");
  EXPECT_EQ(h->program, "/p/korvantel");
  EXPECT_EQ(h->args, (V{"--scan", "/x"}));
  EXPECT_TRUE(update_helper_request({"--korvantel-update-helper", "a", "b", "--"}));
  // In turn: no separator, "-" in place of "--", the flag not in first place, and no arguments at
  // all.
  for (const V& normal : {V{"--korvantel-update-helper", "a", "b"},
                          V{"--korvantel-update-helper", "a", "b", "-", "c"},
                          V{"x", "--korvantel-update-helper", "a", "b", "--"}, V{}}) {
    EXPECT_FALSE(update_helper_request(normal));
  }
}

TEST(Startup, HelperModeDoesNothingElse) {
  kvtest::TempEnv env;
  env.unset("KORVANTEL_DATA_DIR");
  testing::internal::CaptureStderr();
  // The --data-dir here stands after "--", so it belongs to the program named in the request.
  // Applying it would set the variable and create the folder, which the checks below rule out.
  auto r =
      run_startup({"--korvantel-update-helper", "inst", "prog", "--", "--data-dir", env.path("x")});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.update_helper);
  EXPECT_EQ(r.update_helper->args.size(), 2u);
  EXPECT_FALSE(os::env_value("KORVANTEL_DATA_DIR"));
  EXPECT_FALSE(fs::exists(env.path("x")));
}

TEST(Startup, DataDirOptionBecomesTheOverrideWithItsWebviewFolder) {
  kvtest::TempEnv env;
  env.unset("KORVANTEL_DATA_DIR");
  env.unset("WEBVIEW2_USER_DATA_FOLDER");
  env.unset("KV_MARLHOFT_NO_FFMPEG");
  env.set("LANGUAGE", "ja_JP.UTF-8");
  set_current_language(Language::En);
  std::string old_dir = env.path("data/kv-marlhoft");
  fs::create_directories(old_dir);  // must not move under an override
  std::string dir = env.path("chosen");
  testing::internal::CaptureStderr();
  // --data-dir is given twice and the first one wins; the folder for the second is not even
  // created.
  auto r = run_startup(
      {"--lang", "ES", "--data-dir", dir, "--data-dir", env.path("second"), "--no-ffmpeg"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.update_helper);
  EXPECT_EQ(r.data_dir, dir);
  EXPECT_TRUE(r.data_dir_overridden);
  EXPECT_EQ(r.webview_dir, dir + "/webview");
  EXPECT_TRUE(fs::is_directory(dir + "/webview"));
  EXPECT_EQ(os::env_value("KORVANTEL_DATA_DIR"), dir);
  EXPECT_EQ(os::env_value("WEBVIEW2_USER_DATA_FOLDER"), dir + "/webview");
  EXPECT_EQ(os::env_value("KV_MARLHOFT_NO_FFMPEG"), "1");
  EXPECT_TRUE(fs::exists(old_dir));
  EXPECT_FALSE(fs::exists(env.path("second")));
  // The system's language, not --lang, is in force; --lang is kept as given.
  EXPECT_EQ(current_language(), Language::Ja);
  EXPECT_EQ(r.options.lang, "ES");

  // Each pattern starts at " ms [" because the number before it differs from run to run. The
  // positions then prove the order: main entered, data folder, builder.
  size_t entered = log.find(" ms [startup] main entered ");
  size_t data = log.find(" ms [data] " + dir + "\n");
  size_t builder = log.find(" ms [startup] builder\n");
  ASSERT_NE(entered, std::string::npos) << log;
  ASSERT_NE(data, std::string::npos) << log;
  ASSERT_NE(builder, std::string::npos) << log;
  EXPECT_LT(entered, data);
  EXPECT_LT(data, builder);
  EXPECT_NE(log.find(" ms after process creation (log times count from main)\n"),
            std::string::npos);
  EXPECT_EQ(log.find("moved"), std::string::npos);
  // The language outlives the test, so it is put back for the tests that follow.
  set_current_language(Language::En);
}

TEST(Startup, SecondOverrideVariableIsPublishedUnderTheFirstName) {
  kvtest::TempEnv env;
  // An empty first variable counts as unset; otherwise it would hide the second one.
  env.set("KORVANTEL_DATA_DIR", "");
  env.set("KV_MARLHOFT_DATA_DIR", env.path("legacy"));
  env.unset("LANGUAGE");
  env.set("LC_ALL", "C");
  testing::internal::CaptureStderr();
  auto r = run_startup(std::vector<std::string>{});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.data_dir, env.path("legacy"));
  EXPECT_EQ(os::env_value("KORVANTEL_DATA_DIR"), env.path("legacy"));
  EXPECT_EQ(current_language(), Language::En);
}

TEST(Startup, WithoutOverrideTheDefaultFolderIsUsedAndNoWebviewFolderMade) {
  kvtest::TempEnv env;
  env.unset("KORVANTEL_DATA_DIR");
  testing::internal::CaptureStderr();
  auto r = run_startup(std::vector<std::string>{"--scan"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.data_dir, env.path("data/Korvantel"));
  EXPECT_FALSE(r.data_dir_overridden);
  EXPECT_EQ(r.webview_dir, "");
  // --scan without a path after it does not request a scan.
  EXPECT_FALSE(r.options.scan);
  EXPECT_NE(log.find(" ms [data] " + env.path("data/Korvantel") + "\n"), std::string::npos) << log;
}

TEST(Startup, WithoutStandardErrorTheLogNeverLandsInAFileOpenedLater) {
  kvtest::TempEnv env;
  std::string file = env.path("tmp/tags.json");
  // A child process does the work, so that closing descriptor 2 leaves the test runner's own
  // standard error alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(2);
    run_startup({"--korvantel-update-helper", "a", "b", "--"});
    // open returns the lowest free descriptor. Had startup left 2 free, this file would get it and
    // the log line below would land inside it.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log_line("startup", "a line for the log only");
    ::_exit(fd < 0 ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit code 2 means the file could not be opened. Without this check a missing file would read
  // as empty and pass.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "");
}

}  // namespace
}  // namespace kv
