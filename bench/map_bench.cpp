// The space map on a generated tree of a million nodes: the treemap of the root at 1920 x 1080
// (layout and encoding, and the size of the reply), a highlight miss next to the same query's
// search, and the sunburst of the root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "core/index/search.h"
#include "core/scan/index_file.h"
#include "core/views/sunburst.h"
#include "core/views/treemap.h"
#include "gen_tree.h"

namespace {

const kv::Tree& big_tree() {
  static const kv::Tree* t = new kv::Tree(kvbench::build_generated_tree(kvbench::TreeShape{}));
  return *t;
}

// A common letter, so that many names match and the sums touch much of the tree.
kv::Query map_query() {
  kv::Query q;
  q.text.push_back('a');
  return q;
}

void BM_TreemapRoot(benchmark::State& st) {
  const kv::Tree& t = big_tree();
  size_t bytes = 0;
  for (auto _ : st) {
    auto b = kv::treemap_answer(t, 0, 1920, 1080, kv::Metric::Size, nullptr);
    bytes = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.counters["replyBytes"] = static_cast<double>(bytes);
  st.counters["rects"] = static_cast<double>((bytes - 8) / 48);
}
BENCHMARK(BM_TreemapRoot)->Unit(benchmark::kMillisecond);

void BM_TreemapRootHighlighted(benchmark::State& st) {
  const kv::Tree& t = big_tree();
  kv::TreemapHighlightCache cache;
  auto hl = kv::treemap_highlight_cached(cache, 1, t, map_query());
  for (auto _ : st)
    benchmark::DoNotOptimize(kv::treemap_answer(t, 0, 1920, 1080, kv::Metric::Size, hl.get()));
}
BENCHMARK(BM_TreemapRootHighlighted)->Unit(benchmark::kMillisecond);

// Every round takes a new index generation, so every round misses.
void BM_HighlightMiss(benchmark::State& st) {
  const kv::Tree& t = big_tree();
  kv::TreemapHighlightCache cache;
  uint64_t gen = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(kv::treemap_highlight_cached(cache, ++gen, t, map_query()));
}
BENCHMARK(BM_HighlightMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchSameQuery(benchmark::State& st) {
  const kv::Tree& t = big_tree();
  kv::Query q = map_query();
  q.limit = 300;
  for (auto _ : st) benchmark::DoNotOptimize(kv::run_search(t, q));
}
BENCHMARK(BM_SearchSameQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SunburstRoot(benchmark::State& st) {
  const kv::Tree& t = big_tree();
  size_t arcs = 0;
  for (auto _ : st) {
    auto a = kv::sunburst_rings(t, 0, 4, kv::kSunburstMinShare, "size");
    arcs = a.size();
    benchmark::DoNotOptimize(a.data());
  }
  st.counters["arcs"] = static_cast<double>(arcs);
}
BENCHMARK(BM_SunburstRoot)->Unit(benchmark::kMillisecond);

}  // namespace

// `--write-index DATA_DIR` saves the generated tree as the saved index of /bench under that data
// folder instead, so that the page's timing of the same root can be taken in a browser.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-index") == 0) {
    const kv::Tree& t = big_tree();
    kv::IndexHeader h;
    h.root = "/bench";
    h.files = t.node(0).files;
    h.dirs = t.node(0).dirs;
    h.bytes = t.node(0).size;
    h.nodes = t.node_count();
    auto r = kv::save_index(kv::index_dir(argv[2]), t, h);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    std::printf("%s\n", r->first.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
