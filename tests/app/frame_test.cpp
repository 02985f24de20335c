// Command-level tests of the frame's own commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/state.h"
#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/sys_facts.h"
#include "harness.h"
#include "support/temp_env.h"

namespace {

using kv::json;
using kvtest::call;

TEST(FrameCommands, LaunchOptionsWithoutOptions) {
  kv::AppState st;
  auto r = call(st, "launch_options");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(kv::dump_compact(r.value),
            R"({"scan":null,"theme":null,"lang":null,"onboarding":null,"simulateNetwork":false,)"
            R"("moveBase":null,"exportDir":null,"mft":false})");
  // The options are read again on each call, so a change to the state shows at once. The language
  // comes back as typed, "JA", with no change of case.
  st.options = kv::parse_launch_options({"--scan", "", "--mft", "--lang", "JA"});
  r = call(st, "launch_options");
  EXPECT_EQ(r.value["scan"], "");
  EXPECT_EQ(r.value["lang"], "JA");
  EXPECT_EQ(r.value["mft"], true);
}

TEST(FrameCommands, LanguageIsSetByCodeAndTheSystemOneIsReported) {
  kvtest::TempEnv env;
  kv::AppState st;
  // The code is trimmed and matched without regard to case, so " ZH-TW " selects ZhTw.
  auto r = call(st, "set_lang", {{"lang", " ZH-TW "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(kv::current_language(), kv::Language::ZhTw);
  // An unknown code is an error and leaves the language at ZhTw instead of falling back to
  // English.
  r = call(st, "set_lang", {{"lang", "fr"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "unknown language: fr");
  EXPECT_EQ(kv::current_language(), kv::Language::ZhTw);
  EXPECT_FALSE(call(st, "set_lang", json::object()).ok);

  // By the usual locale order these three outrank LANG, so a value left over from the machine
  // would hide the Korean one set next.
  env.unset("LANGUAGE");
  env.unset("LC_ALL");
  env.unset("LC_MESSAGES");
  env.set("LANG", "ko_KR.UTF-8");
  r = call(st, "system_lang");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "ko");
  EXPECT_EQ(kv::current_language(), kv::Language::ZhTw);  // reporting changes nothing
  // LANG still says Korean here, so the answer "en" shows that LANGUAGE is looked at first and
  // that a refused value does not fall through to LANG.
  env.set("LANGUAGE", "qps");
  EXPECT_EQ(call(st, "system_lang").value, "en");  // the pseudo-locale is never the system's
  // The language belongs to the process, not to this AppState, so later tests would otherwise run
  // in Chinese.
  kv::set_current_language(kv::Language::En);
}

TEST(FrameCommands, LogFromWebviewWritesOneTaggedLine) {
  kv::AppState st;
  testing::internal::CaptureStderr();
  auto r = call(st, "log_from_webview", {{"level", "warn"}, {"message", "a\nb"}});
  // The capture is ended before the first ASSERT, so a failing check cannot return with stderr
  // still captured.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  // The search text starts at " ms " because the time before it varies. The line break inside the
  // message is written as it is.
  EXPECT_NE(log.find(" ms [webview:warn] a\nb\n"), std::string::npos) << log;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(call(st, "log_from_webview", {{"level", "warn"}}).ok);
  // A call refused for its missing message logs nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FrameCommands, DataNoticeIsEmptyUntilAMoveAndThenTellsIt) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  kv::AppState st;
  auto r = call(st, "data_notice");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(kv::dump_compact(r.value), R"({"kind":"","message":""})");

  // Unset before the candidates are computed, so that they and the move see the same environment.
  env.unset("KORVANTEL_DATA_DIR");
  auto [old_dir, new_dir] = kv::data_dir_candidates();
  std::filesystem::create_directories(old_dir);
  // The temporary stream closes at once, so the file is complete when the move runs. It is the one
  // file counted in the notice.
  std::ofstream(old_dir + "/tags.json") << "[1]";
  testing::internal::CaptureStderr();
  kv::migrate_data_dir_at_startup();
  testing::internal::GetCapturedStderr();
  // The move was given no AppState, yet this one reports it: the notice is kept for the process.
  r = call(st, "data_notice");
  EXPECT_EQ(r.value["kind"], "moved");
  EXPECT_EQ(r.value["message"],
            "Your saved scans, marks and activity history moved to the new place " + new_dir +
                " (1 files, all checked).");
}

TEST(FrameCommands, LowLoadStartsAtTheDefaultsAndClamps) {
  kv::AppState st;
  EXPECT_EQ(kv::dump_compact(call(st, "low_load_settings").value), R"({"threads":2,"rate":200})");
  // Threads are held to 1..8 and the rate to 20..5000, each on its own. So 0 and 0 become 1 and
  // 20, 100 and 100000 become 8 and 5000, while 3 and 21 pass unchanged.
  struct Case {
    uint64_t threads, rate, want_threads, want_rate;
  } cases[] = {
      {0, 0, 1, 20}, {100, 100000, 8, 5000}, {3, 21, 3, 21}, {8, 20, 8, 20}, {1, 5001, 1, 5000},
  };
  for (const auto& c : cases) {
    auto r = call(st, "set_low_load", {{"threads", c.threads}, {"rate", c.rate}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    auto g = call(st, "low_load_settings").value;
    EXPECT_EQ(g["threads"], c.want_threads);
    EXPECT_EQ(g["rate"], c.want_rate);
  }
  // Argument errors change nothing.
  for (json bad :
       {json{{"threads", -1}, {"rate", 30}}, json{{"threads", 2}, {"rate", 4294967296ull}},
        json{{"threads", 1.5}, {"rate", 30}}, json{{"rate", 30}}}) {
    EXPECT_FALSE(call(st, "set_low_load", bad).ok) << bad.dump();
    // 5000 is left from the last case above, where 5001 was clamped. A bad thread count must not
    // let its valid rate of 30 through, and 4294967296, one more than 32 bits hold, is refused,
    // neither clamped nor wrapped to 0.
    EXPECT_EQ(call(st, "low_load_settings").value["rate"], 5000);
  }
}

TEST(FrameCommands, SystemInfoAndDriveRoots) {
  kv::AppState st;
  auto s = call(st, "system_info");
  ASSERT_TRUE(s.ok);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.value.items()) keys.push_back(k);
  // The items come in the order they were inserted, so this pins the key order as well as the
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"elevated", "cpus", "os", "sep", "canElevate"}));
  EXPECT_EQ(s.value["elevated"], geteuid() == 0);
  EXPECT_GE(s.value["cpus"].get<uint64_t>(), 1u);
  EXPECT_EQ(s.value["os"], "linux");

  auto d = call(st, "drive_roots");
  ASSERT_TRUE(d.ok);
  ASSERT_TRUE(d.value.is_array());
  ASSERT_FALSE(d.value.empty());
  // The first 25 characters cover exactly the root and letter fields; what follows depends on the
  // machine. The root mount has to come first.
  EXPECT_EQ(kv::dump_compact(d.value[0]).substr(0, 25), R"({"root":"/","letter":"/",)");
  for (const auto& e : d.value) {
    std::string root = e["root"], letter = e["letter"];
    // The letter is the mount point without a final slash and the root is the same with one, as in
    // "/home" and "/home/". For "/" both are equal, or the root would become "//".
    EXPECT_EQ(root, letter == "/" ? "/" : letter + "/");
    EXPECT_FALSE(letter.starts_with("/proc") || letter.starts_with("/sys")) << letter;
  }
}

TEST(FrameCommands, VolumeInfoAnswersAndLogsEvenWhenTheVolumeHangs) {
  kv::AppState st;
  testing::internal::CaptureStderr();
  // A path inside a mount is answered for the mount that holds it, /proc, while the log line keeps
  // the path as asked.
  auto r = call(st, "volume_info", {{"root", "/proc/self"}});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["root"], "/proc/");
  EXPECT_EQ(r.value["letter"], "/proc");
  EXPECT_EQ(r.value["ready"], true);
  EXPECT_EQ(r.value["timedOut"], false);
  EXPECT_NE(log.find(" ms [ipc] volume_info /proc/self: "), std::string::npos) << log;
  EXPECT_EQ(log.find("timed out"), std::string::npos);

  // A mount whose query never returns answers after the 2 s limit, with its kind.
  auto gate = std::make_shared<std::promise<void>>();
  // The probe holds its own copy of the shared future, so a query still waiting on it does not
  // depend on this test's locals.
  std::shared_future<void> opened = gate->get_future().share();
  kv::set_volume_probe([opened](const std::string& mp) {
    // Only /sys blocks; any other mount point gets empty facts at once.
    if (mp == "/sys") opened.wait();
    return kv::os::VolumeFacts{};
  });
  testing::internal::CaptureStderr();
  r = call(st, "volume_info", {{"root", "/sys/"}});
  log = testing::internal::GetCapturedStderr();
  // The gate opens only after the answer is in, since opening it sooner could let the query finish
  // in time. It also comes before the ASSERT, so that a failure cannot leave the query blocked or
  // the test probe installed.
  gate->set_value();
  kv::set_volume_probe({});
  ASSERT_TRUE(r.ok);
  // After a timeout the mount is still named and each key is present, but the figures are zero and
  // ready is false.
  EXPECT_EQ(
      kv::dump_compact(r.value),
      R"({"root":"/sys/","letter":"/sys","label":"","fs":"","kind":"unknown","total":0,"free":0,)"
      R"("used":0,"cluster":0,"ready":false,"timedOut":true})");
  EXPECT_NE(log.find(" ms [ipc] volume_info /sys/: "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms (timed out)\n"), std::string::npos) << log;

  EXPECT_FALSE(call(st, "volume_info", json::object()).ok);
}

}  // namespace
