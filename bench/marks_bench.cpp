// The marks commands at scale, through the dispatcher as the page calls them: set_tag with
// 200,000 ids (half of them in one folder of 100,000 children, half spread over the tree) on a
// generated tree of a million nodes, then tag_list of those 200,000 marks, and the rebuild of
// the tree's mark map that the next index lock makes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "app/dispatch.h"
#include "app/state.h"
#include "core/index/mutate.h"
#include "core/index/tags.h"
#include "core/index/tree_ops.h"
#include "core/scan/publish.h"
#include "core/scan/scan_state.h"
#include "gen_tree.h"

namespace {

constexpr size_t kMarks = 200'000;

struct World {
  kv::AppState app;
  std::shared_ptr<kv::ScanState> index = std::make_shared<kv::ScanState>();
  std::string ids_text;  // the JSON array of the ids to mark
};

World& world() {
  static World* w = [] {
    auto* w = new World();
    // Deep enough for the million nodes to fill the levels: the default shape ends in a chain
    // of folders over ten thousand deep, whose paths (14 KB on average) no marks list holds.
    kv::Tree t = kvbench::build_generated_tree(kvbench::TreeShape{.max_depth = 12});
    const kv::NodeId wide = *kv::find_by_path(t, "/bench/wide");
    const kv::Node& wn = t.node(wide);
    std::vector<kv::NodeId> ids;
    for (uint32_t j = 0; j < wn.child_count && ids.size() < kMarks / 2; ++j)
      ids.push_back(wn.first_child + j);
    // The rest every few ids over the whole tree, the wide folder left out.
    const size_t step = (t.node_count() - wn.child_count) / (kMarks - ids.size()) - 1;
    for (kv::NodeId id = 1; ids.size() < kMarks && id < t.node_count();
         id += static_cast<kv::NodeId>(step))
      if (t.node(id).parent != wide) ids.push_back(id);
    w->ids_text = kv::dump_compact(kv::json(ids));
    kv::publish_tree(*w->index, std::move(t), 0.0);
    std::lock_guard lk(w->app.index_mutex);
    w->app.index = w->index;
    w->app.index_generation = w->app.generation_counter.fetch_add(1) + 1;
    return w;
  }();
  return *w;
}

// One command as a carrier sends it: the body as text, the reply as JSON text.
kv::Outcome run(std::string_view name, const std::string& body) {
  std::promise<kv::Outcome> done;
  auto fut = done.get_future();
  kv::invoke(world().app, name, *kv::decode_request(name, "application/json", body),
             [&](kv::Outcome o) { done.set_value(std::move(o)); });
  kv::Outcome o = fut.get();
  if (o.kind == kv::Outcome::Error) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(),
                 o.text.c_str());
    std::abort();
  }
  return o;
}

std::string set_tag_body(int kind) {
  return "{\"ids\":" + world().ids_text + ",\"kind\":" + std::to_string(kind) + "}";
}

// Every round changes all the marks (keep and review by turns), so each one saves the file.
void BM_SetTag(benchmark::State& st) {
  World& w = world();
  int kind = 1;
  std::string body = set_tag_body(kind);
  run("set_tag", body);
  for (auto _ : st) {
    st.PauseTiming();
    kind = 3 - kind;
    body = set_tag_body(kind);
    st.ResumeTiming();
    kv::Outcome o = run("set_tag", body);
    benchmark::DoNotOptimize(o.text.data());
  }
  st.counters["marks"] = static_cast<double>(kv::tag_store_snapshot().size());
  st.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(kv::tags_path())) / (1024.0 * 1024.0);
  (void)w;
}
BENCHMARK(BM_SetTag)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The marks are current in the tree's map, so this is the listing alone.
void BM_TagList(benchmark::State& st) {
  run("set_tag", set_tag_body(1));
  run("tag_list", "{}");
  size_t bytes = 0;
  for (auto _ : st) bytes = run("tag_list", "{}").text.size();
  st.counters["reply_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TagList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What the first index lock after a change of marks adds: the tree's map rebuilt from 200,000
// marks.
void BM_RefreshTagMap(benchmark::State& st) {
  World& w = world();
  run("set_tag", set_tag_body(2));
  for (auto _ : st) {
    kv::tag_change_counter().fetch_add(1);
    std::lock_guard lk(w.index->mutex);
    kv::refresh_tag_map(w.index->tree);
    benchmark::DoNotOptimize(w.index->tree.tag_map.size());
  }
  st.counters["mapped"] = static_cast<double>(w.index->tree.tag_map.size());
}
BENCHMARK(BM_RefreshTagMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// The marks file goes to a private data folder on a real disk, removed at the end.
int main(int argc, char** argv) {
  const char* base = std::getenv("KV_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/kv-marks-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("KORVANTEL_DATA_DIR", tmpl.c_str(), 1);
  kv::register_all_commands();
  world();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
