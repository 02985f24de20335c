// The cleanup suggestions: the matcher's groups of the current tree, cached while nothing they
// were made from changes, and the background job that reads the link count of every candidate
// file to tell how much deleting each group really frees.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/advice/rules.h"
#include "core/advice/suggestions_cache.h"
#include "core/frame/runtime.h"
#include "core/index/tree.h"
#include "core/remove/links.h"

namespace kv {

// One group as the page shows it; the texts are translated at every answer.
struct Suggestion {
  std::string id;
  std::string title;
  Risk risk = Risk::Safe;
  std::string explain;
  std::optional<uint64_t> freed;
  std::optional<uint64_t> shared;
  bool estimated = false;
  std::string evidence;
  bool no_delete = false;
  std::string link;
  uint64_t total = 0;
  uint64_t alloc = 0;
  uint64_t count = 0;
};

using HonestMap = std::map<std::string, remove::HonestResult>;

// The groups of the locked tree and whether they belong to a complete tree: a tree still being
// built gives none, and the cache is left alone. `av_folders` come from `av_folders_for`,
// gathered before the lock, and so is `env` (`snapshot_pattern_env`).
struct CachedGroups {
  std::shared_ptr<const std::vector<RuleGroup>> groups;
  bool ready = false;
  SuggestionsKey key;
};
CachedGroups cached_rule_groups(SuggestionsCache& cache, uint64_t index_generation,
                                const Tree& tree, const std::vector<std::string>& av_folders,
                                const PatternEnv& env);
// The cached groups when they were made for `key`, without running the rules; the tree need not
// be at hand (nor its lock held), so a caller can look before it copies the tree.
std::optional<CachedGroups> cached_groups_for(SuggestionsCache& cache, const SuggestionsKey& key);

SuggestionsKey suggestions_key(uint64_t index_generation, const Tree& tree);

// The groups of a run over the whole tree with nothing left out (the after-scan step's, or the
// last run of the suggestions). Marks play no part in them, so they stand while the index and
// the tree do not change: the groups of the suggestions and of the really-freed job are then
// these, with what the marks and the antivirus folders leave out taken out (SkippedLeftOut),
// and a mark change needs no run of the rules.
void offer_unskipped_groups(uint64_t index_generation, const Tree& tree,
                            std::shared_ptr<const std::vector<RuleGroup>> groups);
// The groups offered for this index generation and this state of the tree, whatever its marks;
// none when they were made for another.
std::shared_ptr<const std::vector<RuleGroup>> unskipped_groups_for(uint64_t index_generation,
                                                                   const Tree& tree);
// Groups made for `key` outside `cached_rule_groups` put into the cache, and logged as a run
// that took `ms`.
CachedGroups store_rule_groups(SuggestionsCache& cache, const SuggestionsKey& key,
                               std::shared_ptr<const std::vector<RuleGroup>> groups, double ms);

Suggestion make_suggestion(const RuleGroup& group, const RuleSet& rules, const HonestMap* map);

// One run of the really-freed job. `progress` counts the files read (`checked`) against the
// files to read (`to_check`); its stop flag is the job's cancel flag.
struct HonestJob {
  SuggestionsKey key;
  remove::HonestProgress progress;
  std::atomic<bool> running{true};

  std::mutex result_mutex;
  std::optional<HonestMap> result;  // none until finished; never for a cancelled job

  std::mutex finished_mutex;
  std::condition_variable finished_cv;
  bool finished = false;

  bool cancelled() const { return progress.stop.load(); }
  void wait_finished();
  std::optional<HonestMap> result_copy();
};

struct HonestStatus {
  uint64_t done = 0;
  uint64_t total = 0;
  bool running = false;
  std::optional<HonestMap> result;
};
HonestStatus honest_status(HonestJob& job);

// The most recently started job, finished or not; none before the first.
std::shared_ptr<HonestJob> current_honest_job();
// The job in the slot when it was started for exactly this key.
std::shared_ptr<HonestJob> honest_job_with_key(const SuggestionsKey& key);
// The job for the copy's key: the one in the slot (the copy is dropped), or a new one started
// on its own detached thread over the copy, replacing and cancelling the slot's job. A thread
// that cannot start leaves the new job finished without a result.
std::shared_ptr<HonestJob> spawn_named_job(uint64_t index_generation, Tree&& copy);
// The same for `key`, when no copy is at hand: the job's thread makes it with `copy` (in short
// holds of the index lock), so the caller answers at once. A copy of another state than `key`
// (the tree or its marks changed meanwhile) ends the job without figures; the next request asks
// for the new key.
using TreeCopyMaker = std::function<Tree()>;
std::shared_ptr<HonestJob> spawn_named_job(const SuggestionsKey& key, TreeCopyMaker copy);
// The job thread's body over its own copy.
void suggestions_honest_job(const Tree& copy, HonestJob& job);

// The really-freed bytes of a result that count in a saved index: rules that are neither risky
// nor information-only.
uint64_t honest_reclaimable(const HonestMap& result, const RuleSet& rules);

// Tests replace how the job's thread starts (to make it fail) and how a file's links are read.
using ThreadStarter = std::function<void(std::string name, rt::Task task)>;
void set_honest_thread_starter(ThreadStarter starter);
void set_honest_stat_step(remove::StatStep step);

}  // namespace kv
