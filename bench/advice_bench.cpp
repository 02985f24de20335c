// The cleanup suggestions over a tree on disk, beside the scan of the same tree in the same
// process: the scan's wall time, the first `suggestions` answer (the rules run over the whole
// tree), a cached answer, and the really-freed job over its own copy (the link count of every
// candidate file read from the disk).
//
//   kv_bench_advice DIR [CACHED_CALLS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "app/dispatch.h"
#include "app/state.h"
#include "core/advice/matcher.h"
#include "core/advice/suggestions.h"
#include "core/index/tags.h"
#include "core/scan/walk.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

kv::json call(kv::AppState& app, const char* name, kv::json args = kv::json::object()) {
  auto prom = std::make_shared<std::promise<kv::Outcome>>();
  auto fut = prom->get_future();
  kv::invoke(app, name, kv::Payload{false, std::move(args)},
             [prom](kv::Outcome o) { prom->set_value(std::move(o)); });
  kv::Outcome o = fut.get();
  if (o.kind != kv::Outcome::Json) {
    std::fprintf(stderr, "%s failed: %s\n", name, o.text.c_str());
    std::exit(1);
  }
  return kv::json::parse(o.text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [CACHED_CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  kv::register_all_commands();

  // A first walk warms the file system's caches, as the scan benchmark does before it measures.
  if (auto warm = kv::new_scan_state(argv[1])) kv::walk_tree(*warm, {});
  const auto s0 = Clock::now();
  auto made = kv::new_scan_state(argv[1]);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  auto st = *made;
  kv::ScanSummary sum = kv::walk_tree(st, {});
  const double scan_ms = ms(s0, Clock::now());

  // With a third argument the rules run that many times more over the scanned tree, for a
  // profile of the matcher alone.
  if (argc > 3) {
    const auto m0 = Clock::now();
    for (int i = 0; i < std::atoi(argv[3]); ++i)
      (void)kv::match_rules(st->tree, 0, kv::cleanup_rules(), 2'000'000'000, {});
    std::fprintf(stderr, "matcher alone: %.1f ms a run\n",
                 ms(m0, Clock::now()) / std::atoi(argv[3]));
  }
  kv::AppState app;
  {
    std::lock_guard lk(app.index_mutex);
    app.index = st;
    app.index_generation = 1;
  }
  // What the after-scan step does before the page asks: the rules' reclaimable figure under the
  // lock, then a copy of the tree that goes to the really-freed job.
  const auto a0 = Clock::now();
  {
    std::lock_guard lk(st->mutex);
    kv::refresh_tag_map(st->tree);
    auto groups = kv::match_rules(st->tree, 0, kv::cleanup_rules(), 2'000'000'000, {});
    kv::offer_unskipped_groups(1, st->tree,
                               std::make_shared<const std::vector<kv::RuleGroup>>(*groups));
  }
  const double after_match_ms = ms(a0, Clock::now());
  const auto c0 = Clock::now();
  kv::Tree scan_copy;
  {
    std::lock_guard lk(st->mutex);
    kv::refresh_tag_map(st->tree);
    scan_copy = st->tree;
  }
  const double copy_ms = ms(c0, Clock::now());
  auto scan_job = kv::spawn_named_job(1, std::move(scan_copy));
  // The page's first question after a scan: the rules run once over the tree.
  const auto f0 = Clock::now();
  kv::json first = call(app, "suggestions");
  const double first_ms = ms(f0, Clock::now());

  // The page polls while the job runs: each answer is a cache look-up and a status read.
  std::vector<double> cached;
  for (int i = 0; i < calls; ++i) {
    const auto c0 = Clock::now();
    call(app, "suggestions");
    cached.push_back(ms(c0, Clock::now()) * 1000.0);
  }
  std::sort(cached.begin(), cached.end());
  scan_job->wait_finished();

  // An answer after a keep mark was set on the largest item and taken off again: the marks
  // changed the key, the tree did not.
  const kv::json largest =
      call(app, "suggestion_items", {{"id", first["groups"][0]["id"]}, {"limit", 0}})["ids"][0];
  call(app, "set_tag", {{"ids", {largest}}, {"kind", 1}});
  const auto k0 = Clock::now();
  call(app, "suggestions");
  const double kept_ms = ms(k0, Clock::now());
  call(app, "remove_tag",
       {{"path", call(app, "node_info", {{"id", largest}})["path"].get<std::string>()}});
  const auto u0 = Clock::now();
  call(app, "suggestions");
  const double unkept_ms = ms(u0, Clock::now());
  if (auto j = kv::current_honest_job()) j->wait_finished();

  // An answer that must run the rules itself (the tree changed): the matcher as the
  // suggestions run it, over the whole tree.
  {
    std::lock_guard lk(st->mutex);
    st->tree.generation += 1;
  }
  const auto r0 = Clock::now();
  call(app, "suggestions");
  const double rerun_ms = ms(r0, Clock::now());
  if (auto j = kv::current_honest_job()) j->wait_finished();

  // The job alone, as the after-scan step starts it: a fresh copy, a new key, run to the end.
  kv::Tree copy;
  {
    std::lock_guard lk(st->mutex);
    kv::refresh_tag_map(st->tree);
    copy = st->tree;
  }
  copy.generation += 1;
  const auto j0 = Clock::now();
  auto job = kv::spawn_named_job(1, std::move(copy));
  job->wait_finished();
  const double job_ms = ms(j0, Clock::now());
  uint64_t listed = 0, freed = 0;
  if (auto r = job->result_copy())
    for (const auto& [id, f] : *r) {
      listed += f.listed;
      freed += f.freed;
    }
  uint64_t items = 0;
  for (const auto& g : first["groups"]) items += g["count"].get<uint64_t>();

  std::printf(
      "{\"nodes\":%llu,\"scanMs\":%.1f,\"firstMs\":%.1f,\"cachedMedianUs\":%.1f,"
      "\"cachedMaxUs\":%.1f,\"jobMs\":%.1f,\"linkCounts\":%llu,\"groups\":%zu,\"items\":%llu,"
      "\"listedBytes\":%llu,\"freedBytes\":%llu,\"afterScanMatchMs\":%.1f,\"copyMs\":%.1f,"
      "\"keptMs\":%.1f,\"unkeptMs\":%.1f,\"recomputedMs\":%.1f,"
      "\"firstOverScan\":%.3f,\"jobOverScan\":%.3f}\n",
      static_cast<unsigned long long>(sum.nodes), scan_ms, first_ms, cached[cached.size() / 2],
      cached.back(), job_ms, static_cast<unsigned long long>(job->progress.checked.load()),
      first["groups"].size(), static_cast<unsigned long long>(items),
      static_cast<unsigned long long>(listed), static_cast<unsigned long long>(freed),
      after_match_ms, copy_ms, kept_ms, unkept_ms, rerun_ms, first_ms / scan_ms, job_ms / scan_ms);
  return 0;
}
