// The delete plan of a few files on a generated tree of a million nodes, through the
// dispatcher as the page calls it, with a trash on the same file system that holds 100,000
// files beside one folder of 100,000 more: the first plan (the cleanup suggestions not yet
// matched, the trash not yet counted) and the plans after it. Everything lives below DIR.
//
// With TREE, that folder (for example one made by make-tree.sh) is walked from the disk instead
// and its files are planned.
//
//   kv_bench_plan DIR [TREE]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "app/dispatch.h"
#include "app/state.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/scan/publish.h"
#include "core/scan/scan_state.h"
#include "core/scan/walk.h"
#include "gen_tree.h"

namespace {

double ms_of(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

kv::Outcome run(kv::AppState& app, std::string_view name, const std::string& body) {
  std::promise<kv::Outcome> done;
  auto fut = done.get_future();
  kv::invoke(app, name, *kv::decode_request(name, "application/json", body),
             [&](kv::Outcome o) { done.set_value(std::move(o)); });
  kv::Outcome o = fut.get();
  if (o.kind == kv::Outcome::Error)
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(),
                 o.text.c_str());
  return o;
}

}  // namespace

// A trash of `files` small files and one folder of as many, written once.
void fill_trash(const std::string& trash, int files) {
  if (std::filesystem::exists(trash + "/info")) return;
  std::filesystem::create_directories(trash + "/files/big-folder");
  std::filesystem::create_directories(trash + "/info");
  for (int i = 0; i < files; ++i) {
    const std::string n = "f" + std::to_string(i);
    int fd = ::open((trash + "/files/" + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    fd = ::open((trash + "/files/big-folder/" + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    const std::string info =
        "[Trash Info]\nPath=/gone/" + n + "\nDeletionDate=2024-01-01T00:00:00\n";
    fd =
        ::open((trash + "/info/" + n + ".trashinfo").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (::write(fd, info.data(), info.size()) < 0) std::perror("write");
      ::close(fd);
    }
  }
  const std::string info =
      "[Trash Info]\nPath=/gone/big-folder\nDeletionDate=2024-01-01T00:00:00\n";
  int fd =
      ::open((trash + "/info/big-folder.trashinfo").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (::write(fd, info.data(), info.size()) < 0) std::perror("write");
    ::close(fd);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kv_bench_plan DIR\n");
    return 2;
  }
  const std::string dir = std::filesystem::absolute(argv[1]).lexically_normal().string();
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::create_directories(dir + "/kvdata");
  std::filesystem::create_directories(dir + "/root");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  ::setenv("KORVANTEL_DATA_DIR", (dir + "/kvdata").c_str(), 1);
  fill_trash(dir + "/data/Trash", argc > 2 ? 0 : 100000);
  kv::register_all_commands();
  auto* app = new kv::AppState();
  auto index = std::make_shared<kv::ScanState>();
  kv::Tree t;
  if (argc > 2) {
    auto st = kv::new_scan_state(std::filesystem::absolute(argv[2]).lexically_normal().string());
    if (!st) return 1;
    auto t0 = std::chrono::steady_clock::now();
    kv::walk_tree(*st, {});
    std::printf("walked %s in %.0f ms\n", argv[2], ms_of(t0));
    std::lock_guard g((*st)->mutex);
    t = std::move((*st)->tree);
  } else {
    t = kvbench::build_generated_tree(kvbench::TreeShape{.max_depth = 12, .cleanup_items = true},
                                      dir + "/root");
  }
  std::string ids = "[";
  int n = 0;
  for (kv::NodeId id = t.node_count() / 3; id < t.node_count() && n < 3; id += 1001)
    if (!t.node(id).is_dir() && t.node(id).is_live()) ids += (n++ ? "," : "") + std::to_string(id);
  ids += "]";
  kv::publish_tree(*index, std::move(t), 0.0);
  uint64_t generation = 0;
  {
    std::lock_guard lk(app->index_mutex);
    app->index = index;
    generation = app->index_generation = app->generation_counter.fetch_add(1) + 1;
  }
  const std::string body =
      "{\"ids\":" + ids + ",\"generation\":" + std::to_string(generation) + "}";
  for (int round = 0; round < 4; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    run(*app, "plan_delete", body);
    std::printf("plan_delete of 3 files, round %d: %.1f ms\n", round, ms_of(t0));
  }
  return 0;
}
