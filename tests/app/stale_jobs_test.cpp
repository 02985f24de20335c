// The background jobs that take what they need from the index in short holds and work on it
// afterwards: a job started on a scan that another has replaced before it ends never shows its
// result (its ids belong to the old tree), and the same job started again on the new scan does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "core/advice/suggestions.h"
#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/media/video_tools.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;
namespace fs = std::filesystem;

void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void install_scan(AppState& app, const std::string& root) {
  auto st = new_scan_state(root);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  kvtest::install_index(app, std::move((*st)->tree));
}

// Duplicates, identical folders, folders sharing more than 10 MiB, a damaged picture.
std::string make_fixture(const std::string& base) {
  const std::string r = base + "/fix";
  std::string big(1100000, 'q');
  big[7] = 'x';
  for (const char* d : {"/one", "/two"}) {
    write(r + d + "/a.bin", big);
    write(r + d + "/b.txt", "b");
  }
  for (int k = 0; k < 3; ++k) {
    std::string f(4 << 20, static_cast<char>('a' + k));
    write(r + "/P1/src/f" + std::to_string(k), f);
    write(r + "/P2/src/f" + std::to_string(k), f);
  }
  write(r + "/pics/broken.png", "not a picture at all");
  return r;
}

struct StaleCase {
  const char* name;
  const char* start;
  json args;
  // The job in its slot has ended (read from the slot: a status command hides a stale job).
  std::function<bool(AppState&)> ended;
  // What the page reads of the job, and whether it shows a result.
  std::function<bool(AppState&)> shows_result;
};

bool wait_ended(AppState& app, const StaleCase& c) {
  for (int i = 0; i < 20000; ++i) {
    if (c.ended(app)) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<StaleCase> cases() {
  auto status = [](const char* name, json args = json::object()) {
    return [name, args](AppState& app) { return call(app, name, args).value; };
  };
  return {
      {"duplicate files",
       "dupes_start",
       {{"id", 0}, {"minSize", 1}, {"exts", json::array()}},
       [](AppState& a) { return !a.dupes.current()->running.load(); },
       [](AppState& a) {
         return call(a, "dupes_groups", {{"offset", 0}, {"limit", 10}, {"needed", false}})
                        .value.size() > 0 &&
                !call(a, "dupes_status").value["groups"].is_null();
       }},
      {"identical folders",
       "dup_folders_start",
       {{"id", 0}},
       [](AppState& a) { return !a.dup_folders.current()->running.load(); },
       [s = status("dup_folders_status")](AppState& a) {
         const json v = s(a);
         return v.is_object() && v["result"].is_array() && !v["result"].empty();
       }},
      {"similar folders",
       "sim_folders_start",
       {{"id", 0}},
       [](AppState& a) { return !a.sim_folders.current()->running.load(); },
       [s = status("sim_folders_status")](AppState& a) {
         const json v = s(a);
         return v.is_object() && v["result"].is_array() && !v["result"].empty();
       }},
      {"similar pictures",
       "sim_images_start",
       {{"id", 0}, {"minSize", 0}},
       [](AppState& a) { return !a.sim_images.current()->running.load(); },
       [s = status("sim_images_status", {{"threshold", 8}})](AppState& a) {
         return !s(a).is_null();
       }},
      {"owners",
       "owners_start",
       {{"id", 0}},
       [](AppState& a) { return !a.owners.current()->running.load(); },
       [](AppState& a) {
         const json v = call(a, "owners_status").value;
         return v.is_object() && v["result"].is_object() &&
                call(a, "owner_files", {{"owner", 0}, {"limit", 10}}).ok;
       }},
      {"damaged files",
       "broken_start",
       {{"id", 0}},
       [](AppState& a) { return !a.damaged_check.current()->running.load(); },
       [](AppState& a) {
         return call(a, "broken_list", {{"limit", 10}}).value["total"] == 1;
       }},
  };
}

void run_case(const StaleCase& c, const std::string& root) {
  SCOPED_TRACE(c.name);
  AppState app;
  install_scan(app, root);
  ASSERT_TRUE(call(app, c.start, c.args).ok);
  // A new scan takes the index while the job may still be taking its parts of the old one.
  install_scan(app, root);
  ASSERT_TRUE(wait_ended(app, c)) << "the job did not end";
  EXPECT_FALSE(c.shows_result(app)) << "a result of the replaced scan is shown";

  ASSERT_TRUE(call(app, c.start, c.args).ok);
  ASSERT_TRUE(wait_ended(app, c)) << "the job did not end";
  EXPECT_TRUE(c.shows_result(app)) << "the job on the current scan shows nothing";
}

TEST(StaleJobs, AJobOfAReplacedScanShowsNothingAndStartedAgainShowsItsResult) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  const std::string r = make_fixture(env.root());
  for (const StaleCase& c : cases()) run_case(c, r);
}

// The videos job needs the tools to start at all; the fixture holds no video, so the job ends
// with an empty result, which shows for its own scan only.
TEST(StaleJobs, TheVideosJobOfAReplacedScanShowsNothing) {
  if (!media::find_ffmpeg("/usr/bin")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  set_current_language(Language::En);
  kvtest::TempEnv env;
  const std::string r = make_fixture(env.root());
  run_case({"similar videos",
            "sim_videos_start",
            {{"id", 0}, {"minSize", 0}, {"dir", "/usr/bin"}},
            [](AppState& a) { return !a.sim_videos.current()->running.load(); },
            [](AppState& a) {
              return !call(a, "sim_videos_status", {{"threshold", 8}}).value.is_null();
            }},
           r);
}

// After a change of marks the really-freed job copies its tree on its own thread, once the
// answer that started it is sent. A copy that finds the marks changed again belongs to a state
// nobody asked about: that job shows nothing, and the next answer starts the one that does.
TEST(StaleJobs, TheReallyFreedJobWhoseCopyFindsTheMarksChangedShowsNothing) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  AppState app;
  auto st = kvtest::install_index(
      app, kvtest::TreeBuilder("/d").file("a.dmp", 4096).file("k/b.dmp", 8192).build());
  const NodeId k = *find_by_path(st->tree, "/d/k");
  std::vector<std::thread> threads;
  std::function<void()> before_copy;
  set_honest_thread_starter([&](std::string, rt::Task task) {
    if (before_copy) std::exchange(before_copy, {})();
    threads.emplace_back(std::move(task));
  });
  auto join = [&] {
    for (auto& t : threads) t.join();
    threads.clear();
  };
  auto dumps = [&] {
    const json answer = call(app, "suggestions").value;
    return answer["groups"][0];
  };
  dumps();
  join();
  ASSERT_TRUE(call(app, "set_tag", {{"ids", {k}}, {"kind", 1}}).ok);
  before_copy = [&] { ASSERT_TRUE(call(app, "remove_tag", {{"path", "/d/k"}}).ok); };
  EXPECT_EQ(dumps()["total"], 4096);
  join();
  auto stale = current_honest_job();
  ASSERT_TRUE(stale && stale->finished);
  EXPECT_FALSE(stale->result_copy()) << "figures of a copy of another state";

  const json back = dumps();
  join();
  EXPECT_EQ(back["total"], 12288);
  EXPECT_NE(current_honest_job(), stale);
  const json figures = dumps();
  EXPECT_EQ(figures["freed"], 12288) << figures.dump();
  set_honest_thread_starter({});
}

}  // namespace
}  // namespace kv
