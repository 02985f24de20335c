/*
 * Carries one duplicate search from request to stored result on a detached thread. The tree is
 * read only inside the callback; what leaves it are candidate paths and zone bytes, so the slow
 * hashing afterwards needs no tree. The progress object in the shared job is updated while files
 * are read, and the finished groups are handed over in one step at the end.
 */
#include "core/dupes/dupes_job.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/advice/zones.h"
#include "core/frame/log.h"

namespace kv {

void dupes_thread_main(DupesRequest request, uint64_t generation, std::shared_ptr<DupesJob> job,
                       WithTree with_copy) {
  const auto start = std::chrono::steady_clock::now();
  CandidateGroups candidates;
  std::vector<uint8_t> zones;
  with_copy([&](const Tree& tree) {
    // An id beyond the tree leaves candidates and zones empty; the run still goes on to finish the
    // job, with no groups.
    if (request.id >= tree.node_count()) return;
    SeedGroups grouped =
        group_seeds_by_size(collect_dupe_seeds(tree, request.id, request.min_size, request.exts));
    const PathTable paths = seed_paths(tree, grouped);
    candidates = candidates_of(grouped, paths);
    // Zones are taken from node 0, not from the requested folder, because split_program_copies
    // looks them up by node id.
    zones = zones_of_subtree(tree, 0);
  });
  const std::string path = hash_cache_path();
  HashCache cache = load_hash_cache(path);
  std::vector<DupeGroup> groups = find_duplicates(std::move(candidates), cache, job->progress);
  (void)save_hash_cache(cache, path);
  SplitGroups split = split_program_copies(std::move(groups), zones);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char line[200];
  std::snprintf(line, sizeof line,
                "%zu groups + %zu program-copy groups, read %.2f GB, %llu cache hits, %.0f ms",
                split.normal.size(), split.programs.size(),
                static_cast<double>(job->progress.read_bytes.load()) / 1073741824.0,
                static_cast<unsigned long long>(job->progress.cache_hits.load()), ms);
  log_line("dupes", line);
  job->finish(DupesResult{std::move(split.normal), std::move(split.programs), generation, ms,
                          std::move(zones)});
}

void start_dupes_thread(DupesRequest request, uint64_t generation, std::shared_ptr<DupesJob> job,
                        WithTree with_copy) {
  try {
    // The job pointer is copied, not moved, so the handler below can still reach the job.
    std::thread(dupes_thread_main, std::move(request), generation, job, std::move(with_copy))
        .detach();
  } catch (const std::system_error& e) {
    log_line("dupes", std::string("the search could not start: ") + e.what());
    // finish() is not reached on this path, so the flag is cleared here.
    job->running.store(false);
  }
}

}  // namespace kv
