// The duplicate-file search: start, status, one page of groups, cancel; the identical folders.
#include <numeric>

#include "app/commands/commands.h"
#include "app/commands/index_copy.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/advice/zones.h"
#include "core/dupes/dup_folders_job.h"
#include "core/dupes/dupes_job.h"
#include "core/frame/i18n.h"
#include "core/frame/json.h"
#include "core/index/rows.h"

namespace kv {

namespace {

// Gives zones_of_subtree the one-argument form that DupFoldersAccess::zones takes, with node 0 as
// the top of the subtree.
std::vector<uint8_t> tree_zones(const Tree& tree) { return zones_of_subtree(tree, 0); }

// Turns a zone number into the translation key of its reason. A number outside 1 to 3 gives null,
// which callers must test before they translate.
const char* zone_key(uint8_t z) {
  switch (z) {
    case 1:
      return "zone.dev";
    case 2:
      return "zone.program";
    case 3:
      return "zone.git";
    default:
      return nullptr;
  }
}

// The start value must be a uint64_t because std::accumulate keeps its running sum in that type.
// With a plain 0 it would be an int, and three groups wasting 1 GiB each (3221225472 bytes) would
// no longer fit. An empty list gives 0.
uint64_t wasted_sum(const std::vector<DupeGroup>& groups) {
  return std::accumulate(groups.begin(), groups.end(), uint64_t{0},
                         [](uint64_t s, const DupeGroup& g) { return s + g.wasted; });
}

Reply dupes_start(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  {
    // The lock is held just for the id check. A bad id returns here, before the slot is touched,
    // so a search already stored there stays as it was.
    IndexGuard g = lock_index(*cur.state, "dupes_start");
    if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
    release_index_lock(g);
  }
  auto job = std::make_shared<DupesJob>();
  // The job goes into the slot before its thread starts, so a status call that follows this
  // command reads the new job's progress and not that of the one before.
  c.state.dupes.replace(job);
  // The job takes the files from a copy of this scan's tree; a result of a tree since replaced
  // is never shown (is_current).
  start_dupes_thread(DupesRequest{id, a.u("minSize"), a.texts("exts")}, cur.generation, job,
                     with_copy_of(cur.state, "dupes_start"));
  return ok_null();
}

// A stored result counts only for the index it was made from.
bool is_current(const DupesResult& r, AppState& app) {
  // With no current index the answer is false as well, so the generation is compared only when
  // there is one.
  auto cur = current_index(app);
  return cur && cur->generation == r.generation;
}

Reply dupes_status(const Args&, Ctx& c) {
  auto [job, running] = c.state.dupes.view();
  const JobProgress& p = job->progress;
  return job->read([&](const std::optional<DupesResult>& stored) {
    // A missing result and one from another index both leave `r` null. The progress fields are
    // filled in either case, while the time, the counts and the sums below become null.
    const DupesResult* r = stored && is_current(*stored, c.state) ? &*stored : nullptr;
    json out = json::object();
    out["running"] = running;
    out["stage"] = p.stage.load();
    out["doneBytes"] = p.done_bytes.load();
    out["totalBytes"] = p.total_bytes.load();
    out["readBytes"] = p.read_bytes.load();
    out["cacheHits"] = p.cache_hits.load();
    out["elapsedMs"] = r ? json(r->elapsed_ms) : json(nullptr);
    out["groups"] = r ? json(r->groups.size()) : json(nullptr);
    out["wasted"] = r ? json(wasted_sum(r->groups)) : json(nullptr);
    out["programGroups"] = r ? json(r->program_groups.size()) : json(nullptr);
    out["programWasted"] = r ? json(wasted_sum(r->program_groups)) : json(nullptr);
    return ok(std::move(out));
  });
}

Reply dupes_groups(const Args& a, Ctx& c) {
  const uint64_t offset = a.u("offset");
  const uint64_t limit = a.u("limit");
  const bool needed = a.flag("needed");
  KV_TRY(cur, current_index(c.state));
  std::shared_ptr<DupesJob> job = c.state.dupes.current();
  // The job's lock comes before the index lock, as the result must not change under us.
  return job->read([&](const std::optional<DupesResult>& stored) {
    json out = json::array();
    // No result yet, or one from another index, is an empty page and not an error.
    if (!stored || stored->generation != cur.generation) return ok(std::move(out));
    const DupesResult& r = *stored;
    const std::vector<DupeGroup>& list = needed ? r.program_groups : r.groups;
    IndexGuard g = lock_index(*cur.state, "dupes_groups");
    const Tree& t = g.tree();
    // Testing `k - offset` rather than `k < offset + limit` keeps a huge limit from wrapping. With
    // offset 10 and limit 2^64-1 the sum would wrap to 9 and the page would come out empty. The
    // subtraction cannot go below zero, as k starts at offset.
    for (uint64_t k = offset; k < list.size() && k - offset < limit; ++k) {
      const DupeGroup& grp = list[k];
      json rows = json::array();
      // The ids date from the search, and files may have gone from the tree since, so each is
      // checked against the node count before its node is read. Nodes no longer live are left out.
      for (uint32_t id : grp.ids)
        if (id < t.node_count() && t.node(id).is_live())
          rows.push_back(list_row_json(list_row(t, id)));
      // One remaining file is no duplicate, so the group is dropped, yet it still uses up a place
      // in the page. With limit 50 and 3 groups dropped the page holds 47, so the next offset is
      // the old one plus the limit, not plus the number received.
      if (rows.size() < 2) continue;
      json why = json::array();
      for (uint32_t id : grp.locked) {
        // The zones come from the stored result and are bounded by their own size, not by the
        // tree's. An id without a known zone still adds an empty string, so that entry i of
        // "lockedWhy" belongs to entry i of "locked".
        const char* key = id < r.zones.size() ? zone_key(r.zones[id]) : nullptr;
        why.push_back(key ? translate(key) : std::string());
      }
      out.push_back(json{{"size", grp.size},
                         {"wasted", grp.wasted},
                         {"rows", std::move(rows)},
                         {"locked", grp.locked},
                         {"lockedWhy", std::move(why)}});
    }
    release_index_lock(g);
    return ok(std::move(out));
  });
}

Reply dupes_cancel(const Args&, Ctx& c) {
  c.state.dupes.cancel();
  return ok_null();
}

Reply dup_folders_start(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  // The job itself carries the generation, so dup_folders_status can reject an outdated job even
  // before it has a result.
  auto job = new_dup_folders_job(cur.generation);
  c.state.dup_folders.replace(job);
  // Both access functions below hold this pointer, which keeps the scan state alive after the
  // command returns and even when another index becomes the current one.
  std::shared_ptr<ScanState> scan = cur.state;
  DupFoldersAccess access;
  // `fn` runs with the index lock held, so it suits short reads. Passes over the whole tree belong
  // to with_copy, which runs its function on a copy with no lock held.
  access.with_tree = [scan](const std::function<void(const Tree&)>& fn) {
    IndexGuard g = lock_index(*scan, "dup_folders");
    fn(g.tree());
    release_index_lock(g);
  };
  access.with_copy = with_copy_of(scan, "dup_folders");
  access.zones = tree_zones;
  start_dup_folders_thread(std::move(job), std::move(access), id);
  return ok_null();
}

Reply dup_folders_status(const Args&, Ctx& c) {
  auto cur = current_index(c.state);
  auto [job, running] = c.state.dup_folders.view();
  // A job of another index hides the whole answer here, progress included, whereas dupes_status
  // still reports progress in that case.
  if (!cur || job->generation != cur->generation) return ok_null();
  json out = json::object();
  std::optional<double> elapsed;
  json result = nullptr;
  // Until a run is stored, both the time and the result stay null. A run that found nothing gives
  // an empty array, so the page can tell "not finished" from "no identical folders".
  job->read([&](const auto& run) {
    if (!run) return;
    elapsed = run->elapsed_ms;
    result = json::array();
    for (const DupFolderGroup& g : run->value) {
      json rows = json::array();
      for (const ListRow& r : g.folders) rows.push_back(list_row_json(r));
      result.push_back(json{
          {"folders", std::move(rows)}, {"paths", g.paths}, {"size", g.size}, {"files", g.files}});
    }
  });
  out["running"] = running;
  out["done"] = job->progress.done_bytes.load();
  out["total"] = job->progress.total_bytes.load();
  out["elapsedMs"] = or_null(elapsed);
  out["result"] = std::move(result);
  return ok(std::move(out));
}

}  // namespace

// The two start commands hand their long passes to job threads, and no handler here asks for
// RunOn::Blocking.
void register_dupes_commands() {
  register_handler("dup_folders_start", dup_folders_start);
  register_handler("dup_folders_status", dup_folders_status);
  register_handler("dupes_start", dupes_start);
  register_handler("dupes_status", dupes_status);
  register_handler("dupes_groups", dupes_groups);
  register_handler("dupes_cancel", dupes_cancel);
}

}  // namespace kv
