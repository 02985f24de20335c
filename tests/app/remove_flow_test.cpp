#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/state.h"
#include "core/index/tree_ops.h"
#include "core/scan/walk.h"
#include "harness.h"
#include "support/temp_env.h"

namespace {

using kv::json;
namespace fs = std::filesystem;

kvtest::Result call(kv::AppState& app, std::string_view name, const json& args) {
  return kvtest::call(app, name, json::parse(args.dump()));
}

void write_file(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Walks the folder as a scan does and makes it the current index.
std::shared_ptr<kv::ScanState> scan_into(kv::AppState& app, const std::string& root) {
  auto st = kv::new_scan_state(root);
  if (!st) return nullptr;
  kv::walk_tree(*st, {});
  std::lock_guard lk(app.index_mutex);
  app.index = *st;
  app.index_generation = app.generation_counter.fetch_add(1) + 1;
  return *st;
}

kv::NodeId id_of(kv::ScanState& st, const std::string& path) {
  std::lock_guard lk(st.mutex);
  return kv::find_by_path(st.tree, path).value_or(kv::kNoNode);
}

json poll_honest(kv::AppState& app, const json& ids) {
  for (int i = 0; i < 500; ++i) {
    auto r = call(app, "basket_honest", {{"ids", ids}});
    if (!r.ok || r.value["ready"] == true) return r.ok ? r.value : json(r.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return json("never ready");
}

}  // namespace

TEST(BasketHonest, RealLinksAcrossFolders) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "basket_honest", {{"ids", json::array()}}).error, "Nothing scanned yet");
  const std::string r = env.path("scan");
  write_file(r + "/a/f", 1000);
  fs::create_directories(r + "/b");
  ASSERT_EQ(::link((r + "/a/f").c_str(), (r + "/b/g").c_str()), 0);
  write_file(r + "/c/h", 300);
  auto st = scan_into(app, r);
  ASSERT_TRUE(st);
  const auto a = id_of(*st, r + "/a"), b = id_of(*st, r + "/b"), c = id_of(*st, r + "/c");

  auto first = call(app, "basket_honest", {{"ids", {a, c}}});
  ASSERT_TRUE(first.ok) << first.error;
  std::vector<std::string> keys;
  for (auto it = first.value.begin(); it != first.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "total", "freed", "shared", "estimated",
                                            "checked", "toCheck"}));
  EXPECT_EQ(
      poll_honest(app, {a, c}).dump(),
      R"({"ready":true,"total":1300,"freed":300,"shared":1000,"estimated":false,"checked":2,"toCheck":2})");
  EXPECT_EQ(poll_honest(app, {b, a})["freed"], 1000);
  EXPECT_EQ(
      poll_honest(app, json::array()).dump(),
      R"({"ready":true,"total":0,"freed":0,"shared":0,"estimated":false,"checked":0,"toCheck":0})");
}
