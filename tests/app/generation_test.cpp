// Node ids are positions in one scan's tree: the same number names another item in the next
// scan. The commands that change files, or plan to, carry the generation of their ids and refuse
// any other, and ids beyond the tree are reported, not dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "core/history/history.h"
#include "core/index/tree_ops.h"
#include "core/remove/basket.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace {

using kv::json;
namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The same small tree below each root: files to delete, a folder to move or compress, two equal
// files to merge.
void make_tree(const std::string& root) {
  write_file(root + "/docs/f1.txt", std::string(10, 'a'));
  write_file(root + "/docs/f2.txt", std::string(20, 'b'));
  write_file(root + "/big/x.bin", std::string(100, 'c'));
  write_file(root + "/dup/p.bin", std::string(5000, 'd'));
  write_file(root + "/dup/q.bin", std::string(5000, 'd'));
}

// Every entry below the roots with what would show a change: inode, size, modification time.
std::map<std::string, std::string> manifest(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const auto& r : roots)
    for (const auto& e : fs::recursive_directory_iterator(r)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
    }
  return out;
}

// Starts a scan through the command and waits for its last progress event.
class Scans {
 public:
  explicit Scans(kv::AppState& app) : app_(app) {
    app.host.emit = [this](std::string_view name, const json& p) {
      if (name != "scan-progress" || p["done"] != true) return;
      std::lock_guard g(m_);
      done_.push_back(p["scanId"].get<uint64_t>());
      cv_.notify_all();
    };
  }
  uint64_t scan(const std::string& root) {
    auto r = kvtest::call(app_, "start_scan", {{"path", root}});
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return 0;
    const uint64_t id = r.value["scanId"].get<uint64_t>();
    std::unique_lock lk(m_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      return std::find(done_.begin(), done_.end(), id) != done_.end();
    }));
    return id;
  }

 private:
  kv::AppState& app_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint64_t> done_;
};

kv::NodeId id_of(kv::AppState& app, const std::string& path) {
  auto cur = kv::current_index(app);
  std::lock_guard lk(cur->state->mutex);
  return kv::find_by_path(cur->state->tree, path).value_or(kv::kNoNode);
}

TEST(StaleGeneration, EveryCommandThatChangesFilesRefusesIdsOfThePreviousScan) {
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  kv::AppState app;
  Scans scans(app);
  const std::string a = env.path("a"), b = env.path("b");
  make_tree(a);
  make_tree(b);
  const uint64_t gen_a = scans.scan(a);
  ASSERT_NE(gen_a, 0u);
  const kv::NodeId f2 = id_of(app, a + "/docs/f2.txt"), big = id_of(app, a + "/big");
  const kv::NodeId p = id_of(app, a + "/dup/p.bin"), q = id_of(app, a + "/dup/q.bin");
  const uint64_t gen_b = scans.scan(b);
  ASSERT_GT(gen_b, gen_a);
  // The ids of the first scan name live items of the second one: acting on them would touch b.
  for (kv::NodeId id : {f2, big, p, q}) ASSERT_NE(id, kv::kNoNode);
  ASSERT_EQ(id_of(app, b + "/docs/f2.txt") < 1000, true);

  const auto before = manifest({a, b});
  const json ids = {f2, big};
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"delete_items", {{"ids", ids}, {"permanent", true}}},
      {"delete_items", {{"ids", ids}, {"permanent", false}}},
      {"plan_delete", {{"ids", ids}}},
      {"basket_save", {{"ids", ids}}},
      {"move_plan", {{"id", big}}},
      {"move_start", {{"id", big}, {"drive", "/"}}},
      {"move_back_plan", {{"id", big}}},
      {"move_back_start", {{"id", big}}},
      {"merge_hardlinks", {{"keep", p}, {"dups", {q}}}},
      {"compress_estimate", {{"id", big}}},
      {"compress_start", {{"id", big}, {"on", true}}},
  };
  const std::string stale = kv::translate("err.staleIds");
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    c.args["generation"] = gen_a;
    EXPECT_EQ(kvtest::call(app, c.command, c.args).error, stale);
    // A page without any scan sends 0, which no index has.
    c.args["generation"] = 0;
    EXPECT_EQ(kvtest::call(app, c.command, c.args).error, stale);
  }
  EXPECT_EQ(manifest({a, b}), before);
  // The table above is every command whose row in the command table carries a generation.
  std::set<std::string> tried, carrying;
  for (const auto& c : cases) tried.insert(c.command);
  for (const auto& spec : kv::command_table())
    for (const auto& arg : spec.args)
      if (arg.type == kv::ArgType::Generation) carrying.insert(spec.name);
  EXPECT_EQ(tried, carrying);
  EXPECT_FALSE(fs::exists(kv::remove::basket_file_path(kv::remove::basket_dir(), b)));
  EXPECT_TRUE(kv::history::load_history(kv::history::history_path()).empty());
  EXPECT_FALSE(kvtest::call(app, "move_status").value["running"].get<bool>());
  EXPECT_TRUE(kvtest::call(app, "compress_status").value.is_null());
}

TEST(StaleGeneration, IdsBeyondTheTreeAreReportedAsFailed) {
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  kv::AppState app;
  Scans scans(app);
  const std::string r = env.path("r");
  make_tree(r);
  const uint64_t gen = scans.scan(r);
  const kv::NodeId f2 = id_of(app, r + "/docs/f2.txt");
  const auto before = manifest({r});
  const std::string missing = "Item 99999 does not exist";

  auto del = kvtest::call(app, "delete_items",
                          {{"ids", {99999, 99999}}, {"permanent", true}, {"generation", gen}});
  ASSERT_TRUE(del.ok) << del.error;
  EXPECT_EQ(del.value["done"], 0);
  EXPECT_EQ(del.value["failed"].dump(),
            json::array({{{"id", 99999}, {"path", ""}, {"reason", missing}}}).dump());

  auto plan = kvtest::call(app, "plan_delete", {{"ids", {99999, f2}}, {"generation", gen}});
  ASSERT_TRUE(plan.ok) << plan.error;
  EXPECT_EQ(plan.value["ids"], json({f2}));
  EXPECT_EQ(plan.value["blocked"].dump(),
            json::array({{{"id", 99999}, {"path", ""}, {"reason", missing}, {"warnOnly", false}}})
                .dump());

  // The single-item commands and the basket fail as a whole.
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"basket_save", {{"ids", {f2, 99999}}}},
      {"move_plan", {{"id", 99999}}},
      {"move_start", {{"id", 99999}, {"drive", "/"}}},
      {"move_back_plan", {{"id", 99999}}},
      {"move_back_start", {{"id", 99999}}},
      {"merge_hardlinks", {{"keep", f2}, {"dups", {99999}}}},
      {"compress_estimate", {{"id", 99999}}},
      {"compress_start", {{"id", 99999}, {"on", false}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    c.args["generation"] = gen;
    EXPECT_EQ(kvtest::call(app, c.command, c.args).error, missing);
  }
  EXPECT_EQ(manifest({r}), before);
  EXPECT_FALSE(fs::exists(kv::remove::basket_file_path(kv::remove::basket_dir(), r)));
}

// The check and the deletion read the same index: a scan published after the check, before the
// command takes the index lock, does not make the ids name its items.
TEST(StaleGeneration, AScanPublishedAfterTheCheckIsNotActedOn) {
  kvtest::TempEnv env;
  kv::AppState app;
  const std::string a = env.path("a"), b = env.path("b");
  make_tree(a);
  make_tree(b);
  // Both trees as a walk of either root would number them, so that an id names a's file in one
  // and b's in the other.
  auto tree_of = [](const std::string& root) {
    return kvtest::TreeBuilder(root).file("docs/f1.txt", 10).file("docs/f2.txt", 20).build();
  };
  kv::Tree tree_b = tree_of(b);
  kvtest::install_index(app, tree_of(a));
  const uint64_t gen_a = kvtest::generation(app);
  const kv::NodeId f2 = id_of(app, a + "/docs/f2.txt");
  ASSERT_EQ(kv::find_by_path(tree_b, b + "/docs/f2.txt"), f2);  // the id names b's copy there

  kv::set_lock_hook([&](const char* label) {
    if (std::string_view(label) == "delete_items") kvtest::install_index(app, std::move(tree_b));
  });
  auto del = kvtest::call(app, "delete_items",
                          {{"ids", {f2}}, {"permanent", true}, {"generation", gen_a}});
  kv::set_lock_hook({});
  ASSERT_TRUE(del.ok) << del.error;
  EXPECT_EQ(del.value["done"], 1);
  EXPECT_FALSE(fs::exists(a + "/docs/f2.txt"));
  EXPECT_TRUE(fs::exists(b + "/docs/f2.txt"));
  EXPECT_GT(kvtest::generation(app), gen_a);
}

}  // namespace
