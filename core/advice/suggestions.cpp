/*
 * Produces the cleanup suggestions from the rule matcher's groups, and runs a background job that
 * counts file links to tell what each group would free. A request goes from the per-key cache to
 * the groups offered for this tree, and runs the rules when neither fits; the job starts from the
 * same offered groups. One job sits in a process-wide slot, and starting one for another key tells
 * the previous one to stop. Keys combine the index generation, the tree generation and the marks
 * counter, so results are shared just between equal states. Every way a job can end goes through
 * finish, which wakes its waiters.
 */
#include "core/advice/suggestions.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/advice/matcher.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/test_hooks.h"
#include "core/remove/links.h"

namespace kv {
namespace {

// A key made of a rule's or entry's id, in the current language.
std::string translated(const std::string& key) { return translate(key); }

constexpr size_t kCandidateCap = 20'000;

// Replacing `job` does not destroy a job still at work: its task holds a shared pointer of its
// own, as does any caller waiting on it.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<HonestJob> job;  // the most recently started job, finished or not
};
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

// Guards both replaceable functions below. It is allocated and not freed, so no destructor runs at
// process exit while a detached job thread may still lock it; the other process-wide objects here
// are made the same way.
std::mutex& seams_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Empty unless a test sets it, and start_job then uses rt::spawn_named.
ThreadStarter& starter() {
  static auto* s = new ThreadStarter;
  return *s;
}
remove::StatStep& stat_step() {
  static auto* s = new remove::StatStep;
  return *s;
}

// What tells the trees of the offered groups apart, marks left aside. The slot is the process's,
// and index generations are counted by each state, so the tree's shape is part of it.
struct TreeState {
  uint64_t index_generation = 0;
  uint64_t tree_generation = 0;
  size_t nodes = 0;
  size_t names = 0;
  uint64_t bytes = 0;
  bool operator==(const TreeState&) const = default;
};
// The marks counter is left out on purpose, so a changed mark still finds the same groups. An
// empty tree has no root to read a size from, hence the 0.
TreeState tree_state(uint64_t index_generation, const Tree& t) {
  return {index_generation, t.generation, t.nodes.size(), t.names.size(),
          t.empty() ? 0 : t.nodes[0].size};
}

// Holds one entry: a new offer replaces the last, whatever tree that was for. `tree` and `groups`
// are written and compared under one lock, so a reader cannot pair groups with another tree's
// state.
struct Offered {
  std::mutex mutex;
  TreeState tree;
  std::shared_ptr<const std::vector<RuleGroup>> groups;
};
Offered& offered() {
  static auto* o = new Offered;
  return *o;
}

void log_groups(size_t count, double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " groups in %.0f ms", ms);
  log_line("rules", std::to_string(count) + buf);
}

// Calling it twice does no harm, so the catch blocks can call it without knowing how far the job
// got. A result has to be stored before this call, as readers take a stopped job without a result
// as one that has no figures.
void finish(HonestJob& job) {
  job.running.store(false);
  {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lk(job.finished_mutex);
    job.finished = true;
  }
  job.finished_cv.notify_all();
}

}  // namespace

// Affects jobs started later; start_job copies the function under the lock and calls the copy
// outside it.
void set_honest_thread_starter(ThreadStarter s) {
  std::lock_guard lk(seams_mutex());
  starter() = std::move(s);
}
void set_honest_stat_step(remove::StatStep s) {
  std::lock_guard lk(seams_mutex());
  stat_step() = std::move(s);
}

void offer_unskipped_groups(uint64_t index_generation, const Tree& tree,
                            std::shared_ptr<const std::vector<RuleGroup>> groups) {
  const TreeState state = tree_state(index_generation, tree);
  std::lock_guard lk(offered().mutex);
  offered().tree = state;
  offered().groups = std::move(groups);
}

std::shared_ptr<const std::vector<RuleGroup>> unskipped_groups_for(uint64_t index_generation,
                                                                   const Tree& tree) {
  const TreeState state = tree_state(index_generation, tree);
  std::lock_guard lk(offered().mutex);
  return offered().tree == state ? offered().groups : nullptr;
}

// Replaces whatever the cache holds, without comparing keys. `list` must not be null, since its
// size is logged first. The cache and the returned value share one vector.
CachedGroups store_rule_groups(SuggestionsCache& cache, const SuggestionsKey& key,
                               std::shared_ptr<const std::vector<RuleGroup>> list, double ms) {
  log_groups(list->size(), ms);
  std::lock_guard lk(cache.mutex);
  cache.key = key;
  cache.groups = list;
  return CachedGroups{std::move(list), true, key};
}

SuggestionsKey suggestions_key(uint64_t index_generation, const Tree& tree) {
  return SuggestionsKey{index_generation, tree.generation, tree.tag_refresh_counter};
}

CachedGroups cached_rule_groups(SuggestionsCache& cache, uint64_t index_generation,
                                const Tree& tree, const std::vector<std::string>& av_folders,
                                const PatternEnv& env) {
  CachedGroups out;
  // The caller gets an empty list rather than a null pointer, with `ready` false and a default
  // key.
  if (!tree.finalized || tree.empty()) {
    out.groups = std::make_shared<const std::vector<RuleGroup>>();
    return out;
  }
  out.key = suggestions_key(index_generation, tree);
  out.ready = true;
  std::lock_guard lk(cache.mutex);
  if (cache.groups && cache.key == out.key) {
    out.groups = cache.groups;
    return out;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const RuleSet& rules = cleanup_rules();
  AvNodes av = av_nodes_under_root(tree, av_folders, rules.style);
  NodeSkip skip = skip_for_rules(tree, std::move(av));
  // The rules run with nothing left out and the skipped nodes are taken out after, so that the
  // next change of marks finds the run made.
  std::shared_ptr<const std::vector<RuleGroup>> all = unskipped_groups_for(index_generation, tree);
  // A run that returns nothing counts as an empty list, so `all` is not null from here on. The
  // offer's lock is taken inside the cache's lock, so code holding the offer's lock must not ask
  // for the cache.
  if (!all) {
    auto groups = match_rules(tree, 0, rules, unix_now(), {}, env);
    all = std::make_shared<const std::vector<RuleGroup>>(groups ? std::move(*groups)
                                                                : std::vector<RuleGroup>{});
    offer_unskipped_groups(index_generation, tree, all);
  }
  // With nothing to skip, the cache and the offer share one vector, which is possible because it
  // is const.
  std::shared_ptr<const std::vector<RuleGroup>> list =
      skip ? std::make_shared<const std::vector<RuleGroup>>(leave_out_skipped(tree, *all, skip))
           : all;
  log_groups(list->size(), ms_since(t0));
  cache.key = out.key;
  cache.groups = list;
  out.groups = std::move(list);
  return out;
}

std::optional<CachedGroups> cached_groups_for(SuggestionsCache& cache, const SuggestionsKey& key) {
  std::lock_guard lk(cache.mutex);
  // The null test matters before the first run, when the cache's key is all zeros and could equal
  // a default key.
  if (!cache.groups || !(cache.key == key)) return std::nullopt;
  return CachedGroups{cache.groups, true, key};
}

// `g.rule` is an index into `rules`, so this must be the rule set the groups were matched with.
Suggestion make_suggestion(const RuleGroup& g, const RuleSet& rules, const HonestMap* map) {
  const Rule& r = rules.rules[g.rule];
  Suggestion s;
  s.id = r.id;
  s.title = translated(std::string("rule.") + r.id + ".title");
  s.risk = r.risk;
  s.explain = translated(std::string("rule.") + r.id + ".explain");
  // Without a figure for this rule, `freed` and `shared` stay unset, which keeps "not counted yet"
  // apart from a count of 0 bytes.
  if (map) {
    if (auto it = map->find(r.id); it != map->end()) {
      // Both in blocks on the disk: the sparse part of a file is no space that stays.
      s.freed = it->second.freed;
      s.shared = it->second.shared;
      s.estimated = it->second.estimated;
    }
  }
  s.evidence = rule_evidence_text(r.id);
  s.no_delete = r.no_delete;
  s.link = r.link.value_or("");
  s.total = g.total;
  s.alloc = g.alloc;
  s.count = g.ids.size();
  return s;
}

void HonestJob::wait_finished() {
  std::unique_lock lk(finished_mutex);
  finished_cv.wait(lk, [&] { return finished; });
}

std::optional<HonestMap> HonestJob::result_copy() {
  std::lock_guard lk(result_mutex);
  return result;
}

HonestStatus honest_status(HonestJob& job) {
  HonestStatus s;
  s.done = job.progress.checked.load();
  s.total = job.progress.to_check.load();
  // Read before the result: the job stores its result before it clears `running`, so a status that
  // says stopped already carries the figures, if there are any. The other order could report a
  // stopped job without them.
  s.running = job.running.load();
  s.result = job.result_copy();
  return s;
}

std::shared_ptr<HonestJob> current_honest_job() {
  std::lock_guard lk(slot().mutex);
  return slot().job;
}

// A job that ended without figures is returned too, as long as its key matches.
std::shared_ptr<HonestJob> honest_job_with_key(const SuggestionsKey& key) {
  std::lock_guard lk(slot().mutex);
  if (slot().job && slot().job->key == key) return slot().job;
  return nullptr;
}

namespace {

// Starts the job for `key` on the tree `tree_of` gives on the job's thread, unless the slot
// holds one for that key already.
std::shared_ptr<HonestJob> start_job(const SuggestionsKey& key,
                                     std::function<std::shared_ptr<const Tree>()> tree_of) {
  auto job = std::make_shared<HonestJob>();
  job->key = key;
  {
    // Looking and replacing happen under one lock, so two requests for the same key cannot start
    // two jobs. For example, with marks 4 in the slot, a request for marks 5 stops that job and
    // takes its place, and a second request for 5 gets the new one.
    std::lock_guard lk(slot().mutex);
    if (slot().job && slot().job->key == key) return slot().job;
    if (slot().job) slot().job->progress.stop.store(true);
    slot().job = job;
  }
  log_line("honest", "start job for scan " + std::to_string(key.index_generation) + " generation " +
                         std::to_string(key.tree_generation) + " marks " +
                         std::to_string(key.marks_counter));
  ThreadStarter start;
  {
    std::lock_guard lk(seams_mutex());
    start = starter();
  }
  try {
    auto task = [tree_of = std::move(tree_of), job] {
      // An exception leaving a thread's function would end the process, and waiters would
      // otherwise sleep on, so any failure becomes a job finished without a result.
      try {
        // A job replaced before it began makes no copy: quick changes of marks start one each.
        if (job->cancelled()) {
          finish(*job);
          return;
        }
        std::shared_ptr<const Tree> tree = tree_of();
        // The tree may have changed between the request and the copy; figures from it would be
        // stored under a key they do not belong to.
        if (!tree || !(suggestions_key(job->key.index_generation, *tree) == job->key)) {
          log_line("honest", "the tree changed before the job's copy was made");
          finish(*job);
          return;
        }
        suggestions_honest_job(*tree, *job);
      } catch (...) {
        finish(*job);
      }
    };
    if (start)
      start("honest", std::move(task));
    else
      rt::spawn_named("honest", std::move(task));
  } catch (const std::exception& e) {
    // No thread: the job ends at once without figures, so whoever waits for it wakes.
    log_line("honest", std::string("cannot start the job: ") + e.what());
    finish(*job);
  }
  return job;
}

}  // namespace

std::shared_ptr<HonestJob> spawn_named_job(uint64_t index_generation, Tree&& copy) {
  // Read before the move below empties `copy`.
  const SuggestionsKey key = suggestions_key(index_generation, copy);
  auto tree = std::make_shared<const Tree>(std::move(copy));
  // Gives away the lambda's own reference, so the tree is freed when the task is done with it. A
  // second call would return null, which the task treats as a changed tree.
  return start_job(key, [tree]() mutable { return std::move(tree); });
}

std::shared_ptr<HonestJob> spawn_named_job(const SuggestionsKey& key, TreeCopyMaker copy) {
  return start_job(key, [copy = std::move(copy)] { return std::make_shared<const Tree>(copy()); });
}

void suggestions_honest_job(const Tree& tree, HonestJob& job) {
  const auto t0 = std::chrono::steady_clock::now();
  const RuleSet& rules = cleanup_rules();
  NodeSkip skip = skip_kept_only(tree);
  // Offered groups are filtered by the skip, or used as they are when there is none. Otherwise the
  // rules run with the skip applied, and that run is not offered, because offered groups must have
  // nothing left out.
  std::shared_ptr<const std::vector<RuleGroup>> groups =
      unskipped_groups_for(job.key.index_generation, tree);
  if (groups && skip) {
    groups = std::make_shared<const std::vector<RuleGroup>>(leave_out_skipped(tree, *groups, skip));
  } else if (!groups) {
    auto run = match_rules(tree, 0, rules, unix_now(), skip);
    if (!run) {
      finish(job);
      return;
    }
    groups = std::make_shared<const std::vector<RuleGroup>>(std::move(*run));
  }
  std::vector<std::vector<NodeId>> lists;
  lists.reserve(groups->size());
  // One list per group in the same order, which lets figures[i] be matched with groups[i] below.
  for (const RuleGroup& g : *groups) lists.push_back(g.ids);
  auto records = remove::hardlink_candidates(tree, lists, kCandidateCap);
  // Frees the copied ids before the slow pass over the disk.
  lists.clear();
  remove::StatStep step;
  {
    std::lock_guard lk(seams_mutex());
    step = stat_step();
  }
  if (!step) step = remove::link_stat_by_name;
  // The test hook that slows every link count, so that a test sees the job still counting.
  remove::StatLimits limits;
  if (auto ms = test_hook_millis("KORVANTEL_TEST_SLOW_STAT_MS")) {
    limits.threads = 1;  // one count after the other, so the delay adds up as on a slow disk
    step = [inner = std::move(step), delay = std::chrono::milliseconds(*ms)](const std::string& p) {
      std::this_thread::sleep_for(delay);
      return inner(p);
    };
  }
  auto figures = remove::honest_pass(records, job.progress, step, limits);
  HonestMap map;
  uint64_t listed = 0, freed = 0;
  // A group beyond the end of `figures` gets no entry, so its suggestion shows no freed figure.
  for (size_t i = 0; i < groups->size() && i < figures.size(); ++i) {
    listed += figures[i].listed;
    freed += figures[i].freed;
    // Keyed by rule id, not by position: the page's groups are made with a different skip, so
    // their places in the list can differ.
    map.emplace(rules.rules[(*groups)[i].rule].id, figures[i]);
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, " link counts in %.0f ms: listed %.2f GB, really frees %.2f GB",
                ms_since(t0), static_cast<double>(listed) / 1073741824.0,
                static_cast<double>(freed) / 1073741824.0);
  log_line("honest", std::to_string(job.progress.checked.load()) + buf);
  // A cancelled job has counted just part of the files, so its sums are logged but not stored.
  if (!job.cancelled()) {
    std::lock_guard lk(job.result_mutex);
    job.result = std::move(map);
  }
  finish(job);
}

// An id that is not in `rules` adds nothing. With 500 bytes freed by a safe rule, 300 by a risky
// one and 200 by a no_delete one, the sum is 500.
uint64_t honest_reclaimable(const HonestMap& result, const RuleSet& rules) {
  uint64_t sum = 0;
  for (const auto& [id, f] : result)
    for (const Rule& r : rules.rules)
      if (r.id == id) {
        if (r.risk != Risk::Risky && !r.no_delete) sum += f.freed;
        break;
      }
  return sum;
}

}  // namespace kv
