// Every long job's start and status, through the dispatcher: a status read after a start never
// shows the state before it, however late the worker begins, and a job read as ended is read
// with its result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/index_access.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::call;

struct Kind {
  const char* start;
  json args;  // with "id" set per case
  const char* status;
  json status_args;
  const char* result;  // the field that is null until the job has its result
  bool start_locks_index;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"sim_folders_start", {}, "sim_folders_status", {}, "result", false},
      {"dup_folders_start", {}, "dup_folders_status", {}, "result", false},
      {"sim_images_start",
       {{"minSize", 0}},
       "sim_images_status",
       {{"threshold", 4}},
       "result",
       false},
      {"owners_start", {}, "owners_status", {}, "result", false},
      {"dupes_start",
       {{"minSize", 1}, {"exts", json::array()}},
       "dupes_status",
       {},
       "groups",
       true},
      {"broken_start", {}, "broken_status", {}, "found", true},
  };
  return k;
}

json with_id(json args, NodeId id) {
  args["id"] = id;
  return args;
}

class JobStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = env_.root() + "/fix";
    for (const char* d : {"/one", "/two"}) {
      std::filesystem::create_directories(r + d);
      std::ofstream(r + d + "/a.txt") << "same bytes";
    }
    auto st = new_scan_state(r);
    ASSERT_TRUE(st.has_value());
    walk_tree(*st, {});
    scan_ = kvtest::install_index(app_, std::move((*st)->tree));
  }

  // Polls until the job reads as ended (a minute at most); the status that first says so.
  json until_ended(const Kind& k) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    json s;
    do {
      s = call(app_, k.status, k.status_args).value;
      if (!s.is_object() || !s["running"].get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return s;
  }

  kvtest::TempEnv env_;
  AppState app_;
  std::shared_ptr<ScanState> scan_;
};

// The workers of these kinds begin by taking the index lock: while the test holds it, none can
// begin, and the status must still say that the job runs.
TEST_F(JobStatus, AStartReadsRunningBeforeItsWorkerBegins) {
  for (const Kind& k : kinds()) {
    if (k.start_locks_index) continue;
    SCOPED_TRACE(k.start);
    {
      IndexGuard held = lock_index(*scan_, "test");
      ASSERT_TRUE(call(app_, k.start, with_id(k.args, 0)).ok);
      const json s = call(app_, k.status, k.status_args).value;
      ASSERT_TRUE(s.is_object()) << s;
      EXPECT_TRUE(s["running"].get<bool>()) << s;
      EXPECT_TRUE(s[k.result].is_null()) << s;
      release_index_lock(held);
    }
    const json end = until_ended(k);
    ASSERT_FALSE(end["running"].get<bool>()) << end;
    EXPECT_FALSE(end[k.result].is_null()) << end;
  }
}

// A worker that ends at once races the status that follows its start; whoever wins, the status
// never reads the job as ended without its result. Many rounds, so a torn read shows.
TEST_F(JobStatus, AJobReadAsEndedIsReadWithItsResult) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.start);
    // An id beyond the tree ends the worker at once where the start allows it.
    const NodeId id = k.start_locks_index ? 0 : 9999;
    for (int round = 0; round < 150; ++round) {
      ASSERT_TRUE(call(app_, k.start, with_id(k.args, id)).ok);
      const json s = call(app_, k.status, k.status_args).value;
      ASSERT_TRUE(s.is_object()) << s;
      if (!s["running"].get<bool>()) {
        ASSERT_FALSE(s[k.result].is_null()) << "round " << round;
      }
      const json end = until_ended(k);
      ASSERT_FALSE(end[k.result].is_null()) << "round " << round << ": " << end;
    }
  }
}

}  // namespace
}  // namespace kv
