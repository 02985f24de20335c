#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/ai/cli_call.h"
#include "core/ai/requests.h"
#include "core/ai/tools.h"
#include "core/frame/i18n.h"
#include "core/os/spawn.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace kv::ai;
using kv::translate;

std::string fixtures() {
  const char* src = std::getenv("KV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/fake_ai";
}

// The path /d/x is the one that the good first answer is later checked for.
const std::string kPrompt = "Look:\n\n[\n  {\n    \"path\": \"/d/x\"\n  }\n]\n";

// Whether a process that was sent SIGKILL has ended within a minute: the signal is sent at the
// limit, but a busy machine may take a while to run the process to its end.
bool ends(pid_t pid) {
  // A pidfd works for a process that is not a child of the test, where waitpid would not. ESRCH
  // means that the process no longer exists and counts as ended; any other failure to open counts
  // as not ended.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // The descriptor becomes readable when the process ends. A timeout gives 0 and an error -1, so
  // only 1 is a success.
  const bool ended = ::poll(&p, 1, 60000) == 1;
  ::close(fd);
  return ended;
}

// A process that is gone or only waits to be reaped.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  // The state letter follows the command name, which is in parentheses and may itself hold spaces
  // or parentheses. Searching for the last one keeps a line such as "12 (a) b) Z 1" readable: the
  // letter is two places after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class CliTools : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::set_current_language(kv::Language::En);
    env_.set("KV_MARLHOFT_AI_CLI_DIR", fixtures());
    env_.unset("FAKE_AI_CASE");
  }
  std::expected<std::string, std::string> ask(AiProvider p, const char* c, bool followup = false) {
    env_.set("FAKE_AI_CASE", c);
    return run_ai_provider(p, kPrompt, followup);
  }
  // A work folder that cannot be had also gives an empty list, so an empty result alone does not
  // prove that the folder exists.
  std::vector<std::string> work_files() {
    std::vector<std::string> out;
    auto dir = ai_work_dir();
    if (dir)
      for (auto& e : fs::directory_iterator(*dir)) out.push_back(e.path().filename());
    return out;
  }
  kvtest::TempEnv env_;
};

TEST_F(CliTools, AnswersAndFailuresOfBothTools) {
  const std::string none = translate("ai.noAnswerRetry");
  struct Case {
    AiProvider p;
    const char* c;
    bool followup;
    std::string want;  // "" = an answer object
  } cases[] = {
      {AiProvider::ClaudeCode, "good", false, ""},
      {AiProvider::ClaudeCode, "good", true, ""},
      {AiProvider::Codex, "good", false, ""},
      {AiProvider::Codex, "good", true, ""},
      {AiProvider::ClaudeCode, "fail", false,
       translate("ai.e.ccJson", {{"msg", "something broke"}})},
      {AiProvider::Codex, "fail", false, translate("ai.e.codex", {{"msg", "something broke"}})},
      {AiProvider::ClaudeCode, "old", false,
       translate("ai.e.old", {{"p", "Claude Code"},
                              {"msg", "error: Unexpected ARGUMENT '--ephemeral' found"}})},
      {AiProvider::Codex, "old", false,
       translate("ai.e.old",
                 {{"p", "Codex"}, {"msg", "error: Unexpected ARGUMENT '--ephemeral' found"}})},
      {AiProvider::ClaudeCode, "iserror", false,
       translate("ai.e.ccErr", {{"msg", "quota reached"}})},
      {AiProvider::ClaudeCode, "nojson", false,
       translate("ai.e.ccJson", {{"msg", "Not logged in"}})},
      {AiProvider::ClaudeCode, "toomuch", false, translate("ai.e.tooLarge")},
      {AiProvider::Codex, "toomuch", false, translate("ai.e.tooLarge")},
  };
  for (const auto& c : cases) {
    auto r = ask(c.p, c.c, c.followup);
    const std::string label = std::string(provider_id(c.p)) + "/" + c.c;
    if (c.want.empty()) {
      ASSERT_TRUE(r) << label << ": " << r.error();
      auto j = nlohmann::json::parse(*r);
      // Parsing and dumping must give back the same text, so the caller receives bare compact JSON
      // with no spacing or other text around it.
      EXPECT_EQ(*r, j.dump()) << label;
      if (c.followup) {
        EXPECT_EQ(j["answer"], "From the tool.") << label;
      } else {
        EXPECT_EQ(j["answers"][0]["path"], "/d/x") << label;
      }
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.want) << label;
    }
  }
  // The work folder is private and Codex leaves nothing in it.
  auto dir = ai_work_dir();
  ASSERT_TRUE(dir);
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: 0700 lets only the owner in.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // rfind with position 0 matches only at the start, so this is a prefix test for the temporary
  // runtime folder.
  EXPECT_EQ(dir->rfind(env_.path("runtime"), 0), 0u) << *dir;
  EXPECT_TRUE(work_files().empty());
}

TEST_F(CliTools, AHungToolAndItsChildAreEndedAtTheLimit) {
  const std::string pids = env_.path("pids");
  env_.set("FAKE_AI_PIDS", pids);
  // The cap makes the hung run end after 6 seconds, while the message below still names the
  // provider's ordinary limit of 150.
  kv::os::set_spawn_limit_cap(std::chrono::milliseconds(6000));
  auto r = ask(AiProvider::Codex, "hang");
  // Set back before the assertions, because a failing ASSERT leaves the test at once and the cap
  // would stay for later tests.
  kv::os::set_spawn_limit_cap(std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), translate("ai.e.timeout", {{"secs", "150"}}));
  pid_t tool = 0, child = 0;
  // The hanging tool leaves its own process id and its child's in this file. A failed read leaves
  // a 0, which the two assertions catch before the ids are used.
  std::ifstream(pids) >> tool >> child;
  ASSERT_GT(tool, 0);
  ASSERT_GT(child, 0);
  // The tool must already be gone or a zombie when the call returns, whereas its child is given
  // time to end.
  EXPECT_TRUE(gone(tool));
  EXPECT_TRUE(ends(child));
  EXPECT_TRUE(work_files().empty());
}

TEST_F(CliTools, FindingAndVersions) {
  // Kept so that the search path can be put back further down.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  auto claude = find_ai_cli("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(cli_version(*claude).value_or(""), "2.1.3 (Claude Code)");
  EXPECT_EQ(cli_version(*find_ai_cli("codex")).value_or(""), "codex-cli 0.50.0");

  // The folder named by the variable is the only place looked in; a file there that may not
  // be run is not a tool.
  const std::string only = env_.path("only");
  fs::create_directories(only);
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before its mode changes.
  std::ofstream(only + "/claude") << "#!/bin/sh\necho 9\n";
  ::chmod((only + "/claude").c_str(), 0644);
  env_.set("KV_MARLHOFT_AI_CLI_DIR", only);
  // A working claude is now on PATH, so the failed lookup below shows that PATH is not a fallback
  // while the variable is set.
  env_.set("PATH", fixtures() + ":" + path);
  EXPECT_FALSE(find_ai_cli("claude"));
  env_.unset("KV_MARLHOFT_AI_CLI_DIR");
  EXPECT_EQ(find_ai_cli("claude").value_or(""), fixtures() + "/claude");
  EXPECT_EQ(ask(AiProvider::ClaudeCode, "good").has_value(), true);

  env_.set("PATH", "/nowhere");
  auto missing = ask(AiProvider::Codex, "good");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), translate("ai.notFound", {{"p", "Codex"}}));
  // Asking afresh with nothing to find also stores the empty result that the next call, without a
  // refresh, is expected to return.
  auto detected = detect_ai_tools(true);
  EXPECT_FALSE(detected.claude_code);
  EXPECT_FALSE(detected.codex);
  env_.set("KV_MARLHOFT_AI_CLI_DIR", fixtures());
  env_.set("PATH", path);
  EXPECT_FALSE(detect_ai_tools(false).codex);  // the earlier detection holds until asked again
  testing::internal::CaptureStderr();
  auto again = detect_ai_tools(true);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.codex.value_or(""), "codex-cli 0.50.0");
  // The match stops at "in " because the elapsed time after it differs from run to run.
  EXPECT_NE(log.find("[ai] detected claude=Some(\"2.1.3 (Claude Code)\") codex=Some(\"codex-cli "
                     "0.50.0\") in "),
            std::string::npos)
      << log;
}

TEST(CliText, FirstLinesAndOldToolMessages) {
  kv::set_current_language(kv::Language::En);
  EXPECT_EQ(first_message_line("\n \n\t\n"), "(no message)");
  // Blank lines are skipped and the first line with text is trimmed, its carriage return included.
  EXPECT_EQ(first_message_line("\r\n\n  word  \r\nnext"), "word");
  // The capitals show that the wording of an outdated tool is matched without regard to letter
  // case.
  EXPECT_TRUE(classify_cli_error(AiProvider::Codex, "Error: UNKNOWN FEATURE FLAG x"));
  EXPECT_TRUE(classify_cli_error(AiProvider::ClaudeCode, "unrecognized option '--tools'"));
  EXPECT_FALSE(classify_cli_error(AiProvider::ClaudeCode, "network down"));
}

}  // namespace
