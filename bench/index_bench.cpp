// The index's hot paths on a generated tree of a million nodes: the first page of a folder
// with 100,000 children (cold and cached), a substring search over every name, and the
// memory the tree takes per node.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/index/child_order.h"
#include "core/index/rows.h"
#include "core/index/search.h"
#include "core/index/tree_ops.h"
#include "gen_tree.h"

namespace {

const kv::Tree& big_tree() {
  static const kv::Tree* t = new kv::Tree(kvbench::build_generated_tree(kvbench::TreeShape{}));
  return *t;
}

kv::NodeId wide_folder() {
  static const kv::NodeId id = *kv::find_by_path(big_tree(), "/bench/wide");
  return id;
}

// What the children command does inside its lock: the sorted list, one page of rows, the
// five largest.
size_t first_page(kv::ChildOrderCache& cache, uint64_t index_gen, kv::SortKey key, bool desc) {
  const kv::Tree& t = big_tree();
  auto list = kv::cached_child_order(cache, index_gen, t, wide_folder(), key, desc);
  size_t n = 0;
  for (size_t i = 0; i < list->size() && i < 200; ++i) n += kv::node_row(t, (*list)[i]).name.size();
  n += kv::select_top_children(t, wide_folder()).size();
  return n;
}

void BM_ChildrenPageCold(benchmark::State& st) {
  const auto key = static_cast<kv::SortKey>(st.range(0));
  const bool desc = st.range(1) != 0;
  kv::ChildOrderCache cache;
  uint64_t gen = 0;
  big_tree();
  for (auto _ : st) benchmark::DoNotOptimize(first_page(cache, ++gen, key, desc));
  st.counters["children"] = static_cast<double>(big_tree().node(wide_folder()).child_count);
}
BENCHMARK(BM_ChildrenPageCold)
    ->ArgNames({"key", "desc"})
    ->Args({0, 1})  // size, descending: the stored order
    ->Args({0, 0})  // size, ascending: sorted
    ->Args({2, 0})  // name
    ->Unit(benchmark::kMillisecond);

void BM_ChildrenPageCached(benchmark::State& st) {
  const auto key = static_cast<kv::SortKey>(st.range(0));
  const bool desc = st.range(1) != 0;
  kv::ChildOrderCache cache;
  first_page(cache, 1, key, desc);
  for (auto _ : st) benchmark::DoNotOptimize(first_page(cache, 1, key, desc));
}
BENCHMARK(BM_ChildrenPageCached)
    ->ArgNames({"key", "desc"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_SearchSubstring(benchmark::State& st) {
  kv::Query q;
  q.text = "ab";
  q.limit = 300;
  const kv::Tree& t = big_tree();
  uint64_t total = 0;
  for (auto _ : st) {
    auto r = kv::run_search(t, q);
    total = r.total;
    benchmark::DoNotOptimize(r.ids.data());
  }
  st.counters["nodes"] = static_cast<double>(t.node_count());
  st.counters["hits"] = static_cast<double>(total);
}
BENCHMARK(BM_SearchSubstring)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeMemory(benchmark::State& st) {
  const kv::Tree& t = big_tree();
  for (auto _ : st) benchmark::DoNotOptimize(t.node_count());
  const double n = static_cast<double>(t.node_count());
  const double nodes = static_cast<double>(t.nodes.capacity() * sizeof(kv::Node));
  const double names = static_cast<double>(t.names.capacity());
  const double order = static_cast<double>(t.child_order.capacity() * sizeof(uint32_t));
  const double refs = static_cast<double>(t.file_refs.capacity() * sizeof(uint64_t));
  double ext = 0;
  for (const auto& e : t.extensions) ext += static_cast<double>(sizeof(std::string) + e.capacity());
  st.counters["nodes"] = n;
  st.counters["name_bytes_per_node"] = static_cast<double>(t.names.size()) / n;
  // Everything beyond the 48-byte record and the name's own bytes.
  st.counters["extra_bytes_per_node"] =
      (nodes + names + order + refs + ext) / n - 48.0 - static_cast<double>(t.names.size()) / n;
}
BENCHMARK(BM_TreeMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
