// A filter that finds nothing on the generated tree of a million nodes, and the loosening probes
// the page then sends all at once: the single relaxations and their pairs, each a "search" of limit
// 1 through the dispatcher, timed until the last has answered.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/state.h"
#include "core/index/mutate.h"
#include "core/index/search.h"
#include "core/scan/publish.h"
#include "gen_tree.h"

namespace {

using kv::json;

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

kv::AppState& app() {
  static kv::AppState* a = [] {
    auto* s = new kv::AppState;
    kv::register_all_commands();
    auto st = std::make_shared<kv::ScanState>();
    kv::publish_tree(*st, kvbench::build_generated_tree(kvbench::TreeShape{}), 0.0);
    std::lock_guard lk(s->index_mutex);
    s->index = st;
    s->index_generation = s->generation_counter.fetch_add(1) + 1;
    return s;
  }();
  return *a;
}

// Sends every query at once and waits for all the answers; returns the totals in order.
std::vector<uint64_t> probe_all(const std::vector<json>& queries) {
  std::mutex m;
  std::condition_variable cv;
  size_t left = queries.size();
  std::vector<uint64_t> totals(queries.size());
  for (size_t i = 0; i < queries.size(); ++i)
    kv::invoke(app(), "search", kv::Payload{false, json{{"query", queries[i]}}},
               [&, i](kv::Outcome o) {
                 uint64_t total =
                     o.kind == kv::Outcome::Json ? json::parse(o.text).value("total", 0ull) : 0;
                 std::lock_guard lk(m);
                 totals[i] = total;
                 if (--left == 0) cv.notify_one();
               });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return left == 0; });
  return totals;
}

// "type:video size>1GB age>1y in:here", as the page asks for it.
json base_query(uint32_t scope) {
  return {{"cats", {1}},    {"minSize", GiB},    {"olderThanDays", 365},
          {"scope", scope}, {"filesOnly", true}, {"limit", 1}};
}

// The page's candidates in its order: 6-month age, no age, 100 MB, the whole scan, any type, then
// every pair but the two ages together.
std::vector<json> loosen_queries(const json& base) {
  using Step = std::function<void(json&)>;
  std::vector<std::pair<int, Step>> steps = {
      {0, [](json& q) { q["olderThanDays"] = 180; }},  {1, [](json& q) { q["olderThanDays"] = 0; }},
      {2, [](json& q) { q["minSize"] = 100 * MiB; }},  {3, [](json& q) { q["scope"] = 0; }},
      {4, [](json& q) { q["cats"] = json::array(); }},
  };
  std::vector<json> out;
  for (auto& [k, s] : steps) {
    json q = base;
    s(q);
    out.push_back(q);
  }
  for (size_t i = 0; i < steps.size(); ++i)
    for (size_t j = i + 1; j < steps.size(); ++j) {
      if (steps[i].first == 0 && steps[j].first == 1) continue;
      json q = base;
      steps[i].second(q);
      steps[j].second(q);
      out.push_back(q);
    }
  return out;
}

// A folder below which the filter finds nothing: the first of the root's folders that has none.
uint32_t empty_scope() {
  static const uint32_t id = [] {
    kv::ScanState& st = *app().index;
    std::vector<uint32_t> dirs;
    {
      kv::IndexGuard g = kv::lock_index(st, "bench");
      const kv::Tree& t = g.tree();
      const kv::Node& root = t.node(0);
      for (uint32_t c = root.first_child; c < root.first_child + root.child_count; ++c)
        if (t.node(c).is_dir()) dirs.push_back(c);
    }
    for (uint32_t d : dirs)
      if (probe_all({base_query(d)})[0] == 0) return d;
    return dirs.empty() ? 0u : dirs.front();
  }();
  return id;
}

void BM_LoosenProbes(benchmark::State& st) {
  const json base = base_query(empty_scope());
  const auto queries = loosen_queries(base);
  uint64_t hits = 0;
  for (auto _ : st) {
    auto totals = probe_all(queries);
    hits = 0;
    for (uint64_t t : totals) hits += t > 0;
  }
  st.counters["probes"] = static_cast<double>(queries.size());
  st.counters["probes_with_hits"] = static_cast<double>(hits);
  st.counters["base_hits"] = static_cast<double>(probe_all({base})[0]);
}
BENCHMARK(BM_LoosenProbes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same probes one after the other straight on the tree: the matching alone, without the
// dispatcher, the index lock and the rows.
void BM_LoosenProbesMatchOnly(benchmark::State& st) {
  const auto queries = loosen_queries(base_query(empty_scope()));
  std::vector<kv::Query> qs;
  for (const json& j : queries) qs.push_back(*kv::query_from_json(j));
  const kv::Tree& t = app().index->tree;
  for (auto _ : st)
    for (const kv::Query& q : qs) benchmark::DoNotOptimize(kv::run_search(t, q).total);
}
BENCHMARK(BM_LoosenProbesMatchOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
