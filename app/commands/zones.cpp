// Small files and empty folders, the damaged-file check and the hidden-space breakdown.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "app/commands/commands.h"
#include "app/commands/index_copy.h"
#include "app/commands/index_slices.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/advice/damaged.h"
#include "core/advice/hidden.h"
#include "core/advice/small.h"
#include "core/advice/zones.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/runtime.h"
#include "core/index/node_lists.h"
#include "core/index/rows.h"
#include "core/index/tree_ops.h"
#include "core/remove/links.h"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

std::string fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Node ids per hold of the walk of the lists; its parts are judged side by side on the pool.
constexpr size_t kSmallIdsPerHold = 4 * kIdsPerHold;
// Paths made per hold for the lists.
constexpr size_t kPathsPerHold = size_t{1} << 15;

// What the holds of small_stuff make on the tree: the lists, zoned items left out, then the
// display paths of both lists, so that what follows reads no tree.
struct SmallSlices {
  std::optional<SmallStuffPass> pass;
  bool walked = false;
  OfferPaths empty, zero;

  void begin(const Tree& t, NodeId id) {
    pass.emplace(t, id);
    walked = false;
    empty = {};
    zero = {};
  }
  bool step(const Tree& t, bool all) {
    SmallLists& l = pass->finds().lists;
    if (!walked) {
      walked = pass->step(t, all ? 0 : kSmallIdsPerHold);
      if (!all) return walked && l.empty_dirs.empty() && l.zero_files.empty();
    }
    size_t left = all ? l.empty_dirs.size() + l.zero_files.size() : kPathsPerHold;
    auto more = [&](const std::vector<NodeId>& ids, OfferPaths& p) {
      const size_t have = p.size();
      if (have >= ids.size() || left == 0) return;
      add_offer_paths(t, ids, have + left, p);
      left -= std::min(left, p.size() - have);
    };
    more(l.empty_dirs, empty);
    more(l.zero_files, zero);
    return empty.size() == l.empty_dirs.size() && zero.size() == l.zero_files.size();
  }
};

Reply small_stuff(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const size_t limit = static_cast<size_t>(a.u("limit"));
  KV_TRY(cur, current_index(c.state));
  const remove::ProtectEnv env = remove::system_protect_env();
  const remove::ProtectedRoots roots = remove::protected_roots(env);
  const auto start = Clock::now();
  // The lists are made from the live tree in short holds of the index lock, and ordered by
  // their paths with no lock held; the rows are taken in one more hold if the tree is still the
  // one the lists came from, and everything starts again otherwise. A tree that keeps changing
  // gets it all in one hold at the fourth try.
  for (int round = 0;; ++round) {
    const bool one_hold = round >= 3;
    SmallSlices made;
    std::optional<std::string> bad_id;
    TreeMark mark;
    double ms = 0;
    std::vector<NodeId> empty_ids, zero_ids;
    RowGroup empty, zero;
    // Isolated, so that while this thread waits for the parts it never takes up a long task of
    // another job (nor one that takes the index lock, which it holds at the fourth try).
    auto order = [&] {
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_invoke(
            [&] {
              empty_ids = offerable_in_path_order(made.pass->finds().lists.empty_dirs, made.empty,
                                                  roots, env);
            },
            [&] {
              zero_ids = offerable_in_path_order(made.pass->finds().lists.zero_files, made.zero,
                                                 roots, env);
            });
      });
    };
    auto rows = [&](const Tree& t) {
      empty = row_group(t, std::move(empty_ids), limit);
      zero = row_group(t, std::move(zero_ids), limit);
    };
    in_slices(
        *cur.state, "small_stuff",
        [&](const Tree& t) {
          if (auto okid = check_node_id(t, id); !okid) {
            bad_id = okid.error();
            return false;
          }
          made.begin(t, id);
          return true;
        },
        [&](const Tree& t, bool all) { return made.step(t, all || one_hold); },
        [&](const Tree& t) {
          mark = tree_mark(t);
          ms = ms_since(start);
          if (!one_hold) return;
          order();
          rows(t);
        });
    if (bad_id) return fail(*bad_id);
    if (!one_hold) {
      order();
      IndexGuard g = lock_index(*cur.state, "small_stuff");
      if (tree_mark(g.tree()) != mark) continue;
      rows(g.tree());
    }
    const SmallFinds& finds = made.pass->finds();
    const size_t checkable = finds.checkable.size();
    log_line("small", std::to_string(finds.lists.empty_dirs.size()) + " empty folders, " +
                          std::to_string(finds.lists.zero_files.size()) + " zero-byte files, " +
                          std::to_string(checkable) + " checkable in " + fixed(ms, 0) + " ms");
    read_disk_facts(empty.rows);
    read_disk_facts(zero.rows);
    json out = json::object();
    out["emptyDirs"] = row_group_json(empty);
    out["zeroFiles"] = row_group_json(zero);
    out["checkable"] = checkable;
    out["elapsedMs"] = ms;
    return ok(std::move(out));
  }
}

Reply broken_start(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  {
    IndexGuard g = lock_index(*cur.state, "broken_start");
    if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
    release_index_lock(g);
  }
  auto job = std::make_shared<DamagedCheckJob>();
  c.state.damaged_check.replace(job);
  const uint64_t generation = cur.generation;
  // The files are chosen on a copy of the tree taken by the job, so the lock is held only for
  // the copy; their paths come from the same copy.
  try {
    rt::spawn_named("broken-check", [job, state = cur.state, id, generation] {
      try {
        std::vector<DamagedCheckTarget> targets;
        {
          const std::shared_ptr<const Tree> t = copy_index_tree(*state, "broken_start");
          if (id < t->node_count())
            targets = damaged_check_targets(
                *t, checkable_files(*t, id, zones_of_subtree(*t, 0), keep_marks_of(*t)));
        }
        job->total.store(targets.size());
        run_damage_job(*job, targets, generation);
      } catch (...) {
        // A job that dies still ends, so the page stops polling it; the result is stored last
        // in a run, so one that threw has none.
        job->finish(DamagedCheckResult{{}, generation, 0});
      }
    });
  } catch (const std::system_error& e) {
    job->finish(DamagedCheckResult{{}, generation, 0});
    return fail(translate("broken.cantStart", {{"e", e.what()}}));
  }
  return ok_null();
}

Reply broken_status(const Args&, Ctx& c) {
  auto [job, running] = c.state.damaged_check.view();
  json out = json::object();
  out["running"] = running;
  out["done"] = job->done.load();
  out["total"] = job->total.load();
  out["readBytes"] = job->read_bytes.load();
  job->read([&](const std::optional<DamagedCheckResult>& r) {
    out["elapsedMs"] = r ? json(r->elapsed_ms) : json(nullptr);
    out["found"] = r ? json(r->findings.size()) : json(nullptr);
  });
  return ok(std::move(out));
}

Reply broken_cancel(const Args&, Ctx& c) {
  c.state.damaged_check.cancel();
  return ok_null();
}

json empty_page() {
  json o = json::object();
  o["total"] = 0;
  o["bytes"] = 0;
  o["ids"] = json::array();
  o["rows"] = json::array();
  return o;
}

Reply broken_list(const Args& a, Ctx& c) {
  const size_t limit = static_cast<size_t>(a.u("limit"));
  KV_TRY(cur, current_index(c.state));
  std::shared_ptr<DamagedCheckJob> job = c.state.damaged_check.current();
  uint64_t bytes = 0;
  std::vector<NodeId> ids;
  std::vector<BrokenRow> rows;
  size_t total = 0;
  // The job's lock comes before the index lock here, as the result must not change under us.
  const bool current = job->read([&](const std::optional<DamagedCheckResult>& result) {
    if (!result || result->generation != cur.generation) return false;
    const auto& findings = result->findings;
    // Under the lock only which findings are still there and their sizes; the order is made
    // after it, and only the rows shown need the lock again.
    std::vector<std::pair<uint64_t, size_t>> live;
    {
      IndexGuard g = lock_index(*cur.state, "broken_list");
      const Tree& t = g.tree();
      live.reserve(findings.size());
      for (size_t i = 0; i < findings.size(); ++i) {
        const NodeId f = findings[i].id;
        if (f < t.node_count() && t.node(f).is_live()) live.emplace_back(t.node(f).size, i);
      }
      release_index_lock(g);
    }
    // Largest first and, among equal sizes, in the order found: the same as a stable sort by
    // size, made side by side.
    tbb::parallel_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    ids.reserve(live.size());
    for (const auto& [size, i] : live) {
      bytes += size;
      ids.push_back(findings[i].id);
    }
    {
      IndexGuard g = lock_index(*cur.state, "broken_list");
      for (size_t k = 0; k < live.size() && k < limit; ++k)
        rows.push_back(broken_row(g.tree(), findings[live[k].second]));
      release_index_lock(g);
    }
    total = live.size();
    return true;
  });
  if (!current) return ok(empty_page());
  json out = json::object();
  for (BrokenRow& r : rows) read_disk_facts(r.row.row);
  out["total"] = total;
  out["bytes"] = bytes;
  out["ids"] = ids;
  json list = json::array();
  for (const BrokenRow& r : rows) list.push_back(broken_row_json(r));
  out["rows"] = std::move(list);
  return ok(std::move(out));
}

json hidden_row_json(const HiddenRow& r) {
  json o = json::object();
  o["key"] = r.key;
  o["title"] = r.title;
  o["explain"] = r.explain;
  o["size"] = or_null(r.size);
  o["inScan"] = r.in_scan;
  o["action"] = r.action;
  o["needsAdmin"] = r.needs_admin;
  o["id"] = or_null(r.id);
  o["count"] = r.count;
  return o;
}

json hidden_summary_json(const HiddenSummary& s) {
  json o = json::object();
  o["drive"] = s.drive;
  o["used"] = s.used;
  o["scanned"] = s.scanned;
  o["gap"] = s.gap;
  o["doubleCounted"] = s.double_counted;
  json items = json::array();
  for (const HiddenRow& r : s.items) items.push_back(hidden_row_json(r));
  o["items"] = std::move(items);
  o["unexplained"] = s.unexplained;
  return o;
}

Reply hidden_space(const Args&, Ctx& c) {
  KV_TRY(cur, current_index(c.state));
  std::string root;
  DoubleCountedKey key;
  {
    IndexGuard g = lock_index(*cur.state, "hidden_space");
    const Tree& t = g.tree();
    if (!t.finalized || t.empty()) return ok_null();
    root = node_name_text(t, 0);
    key = DoubleCountedKey{cur.generation, t.generation};
    release_index_lock(g);
  }
  std::optional<HiddenFacts> facts = gather_hidden_facts(root);
  if (!facts) return ok_null();

  if (std::optional<uint64_t> cached = double_counted_cached(key)) {
    facts->double_counted = *cached;
  } else {
    std::vector<remove::LinkCandidates> records;
    {
      IndexGuard g = lock_index(*cur.state, "hidden_space");
      records = remove::hardlink_candidates(g.tree(), {{0}}, 20000);
      release_index_lock(g);
    }
    uint64_t estimate = 0;
    if (!records.empty()) {
      const auto start = Clock::now();
      remove::HonestProgress progress;
      estimate =
          remove::double_counted_estimate(records.front(), progress, remove::link_stat_by_name);
      log_line("hidden", "hard links counted twice: " +
                             fixed(static_cast<double>(estimate) / 1073741824.0, 2) +
                             " GB (estimated in " + fixed(ms_since(start), 0) + " ms)");
    }
    double_counted_store(key, estimate);
    facts->double_counted = estimate;
  }

  if (std::optional<uint64_t> cached = folder_bytes_cached(key)) {
    facts->folders = *cached;
  } else {
    std::vector<std::string> folders;
    {
      IndexGuard g = lock_index(*cur.state, "hidden_space");
      folders = listed_folder_paths(g.tree());
      release_index_lock(g);
    }
    facts->folders = folders_own_bytes(folders);
    folder_bytes_store(key, *facts->folders);
  }

  IndexGuard g = lock_index(*cur.state, "hidden_space");
  std::optional<HiddenSummary> s = hidden_space_rows(g.tree(), *facts);
  release_index_lock(g);
  if (!s) return ok_null();
  return ok(hidden_summary_json(*s));
}

}  // namespace

void register_zones_commands() {
  register_handler("small_stuff", small_stuff);
  register_handler("broken_start", broken_start);
  register_handler("broken_status", broken_status);
  register_handler("broken_cancel", broken_cancel);
  register_handler("broken_list", broken_list);
  register_handler("hidden_space", hidden_space, RunOn::Blocking);
}

}  // namespace kv
