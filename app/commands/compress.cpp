// Commands of compressing folders and of merging identical files into one.
#include <thread>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "core/frame/json.h"
#include "core/history/history.h"
#include "core/index/tree_ops.h"
#include "core/move/compress.h"
#include "core/move/merge.h"
#include "core/os/btrfs.h"
#include "core/remove/protect.h"

namespace kv {

namespace {

// Both forms of one folder's path. The bytes go to the protection rules and the file system calls;
// the shown form travels beside them to the worker thread.
struct CompressTarget {
  std::string bytes;
  std::string shown;
};

// The folder of a compression request: a live folder of the index that no protection rule
// blocks, on a file system that compresses.
std::expected<CompressTarget, std::string> compress_target(const Args& a) {
  // The index comes from the call's own arguments here, not from the application state.
  auto cur = index_of_call(a);
  if (!cur) return std::unexpected(cur.error());
  const NodeId id = a.id("id");
  CompressTarget t;
  {
    IndexGuard g = lock_index(*cur->state, "compress");
    // The id must be checked before node() is asked for it. The early returns in this block leave
    // the unlocking to the guard's destructor.
    if (auto ok = check_node_id(g.tree(), id); !ok) return std::unexpected(ok.error());
    if (!g.tree().node(id).is_dir()) return std::unexpected(translate("cp.dirOnly"));
    // Both paths are copied out as strings, so nothing refers to the tree once the lock is
    // released.
    t = {node_path_bytes(g.tree(), id), full_path(g.tree(), id)};
    release_index_lock(g);
  }
  // The protection rules and the file system test run without the index lock, since they need only
  // the copied path. A rule that merely warns does not stop the request; any other ends it with
  // its reason.
  auto env = remove::system_protect_env();
  auto why = remove::protection_reason(t.bytes, remove::protected_roots(env), env);
  if (why && !why->warn_only) return std::unexpected(why->reason);
  if (!os::can_compress(t.bytes)) return std::unexpected(translate("cp.unsupported"));
  return t;
}

json estimate_json(const move::CompressEstimate& e) {
  json j = json::object();
  j["files"] = e.files;
  j["bytes"] = e.bytes;
  j["allocNow"] = e.alloc_now;
  j["allocAfter"] = e.alloc_after;
  j["sampledFiles"] = e.sampled_files;
  j["sampledBytes"] = e.sampled_bytes;
  return j;
}

json result_json(const move::CompressResult& r) {
  json j = json::object();
  j["files"] = r.files;
  j["failed"] = r.failed;
  j["allocBefore"] = r.alloc_before;
  j["allocAfter"] = r.alloc_after;
  j["cancelled"] = r.cancelled;
  j["failures"] = r.failures;
  return j;
}

// Answers null as long as no job has been started. After that it reports the progress, with
// elapsedMs and result null until the job has a result.
Reply compress_status(const Args&, Ctx& c) {
  auto [job, running] = c.state.compress.view();
  if (!job->started) return ok_null();
  json j = json::object();
  // Taken once, so that the elapsed time and the result in one reply come from the same finished
  // run.
  const auto run = job->result();
  j["running"] = running;
  // The two counters are loaded one after the other while the job may be working, so they can be
  // from slightly different moments.
  j["done"] = job->progress.done_bytes.load();
  j["total"] = job->progress.total_bytes.load();
  j["elapsedMs"] = run ? json(run->elapsed_ms) : json(nullptr);
  j["result"] = run ? result_json(run->value) : json(nullptr);
  return ok(std::move(j));
}

Reply merge_hardlinks(const Args& a, Ctx& c) {
  auto cur = index_of_call(a);
  if (!cur) return std::unexpected(cur.error());
  const NodeId keep_id = a.id("keep");
  const auto& dup_ids = a.ids("dups");
  std::string root;
  move::MergePath keep;
  std::vector<move::MergePath> dups;
  {
    IndexGuard g = lock_index(*cur->state, "merge_hardlinks");
    const Tree& t = g.tree();
    // Every id is checked before any path is built. One unknown id fails the whole call, and no
    // file has been touched by then.
    if (auto ok = check_node_id(t, keep_id); !ok) return std::unexpected(ok.error());
    for (NodeId id : dup_ids)
      if (auto ok = check_node_id(t, id); !ok) return std::unexpected(ok.error());
    root = node_path_bytes(t, 0);
    keep = {node_path_bytes(t, keep_id), full_path(t, keep_id)};
    for (NodeId id : dup_ids) dups.push_back({node_path_bytes(t, id), full_path(t, id)});
    release_index_lock(g);
  }
  // Works on the copied paths alone, so the long compare and the linking run without holding the
  // index lock.
  auto n = move::merge_hardlinks_of(root, keep, dups, remove::system_protect_env(),
                                    history::history_path());
  if (!n) return fail(n.error());
  return ok(json(*n));
}

}  // namespace

void register_compress_commands() {
  register_handler(
      "compress_estimate",
      [](const Args& a, Ctx& c) -> Reply {
        // The estimate goes through the same checks as the start, so a folder that would be
        // refused there gets no figures here either.
        auto t = compress_target(a);
        if (!t) return fail(t.error());
        return ok(estimate_json(move::compress_estimate_of(t->bytes)));
      },
      RunOn::Blocking);
  register_handler("compress_start", [](const Args& a, Ctx& c) -> Reply {
    auto t = compress_target(a);
    if (!t) return fail(t.error());
    auto job = move::new_compress_job();
    // The job is put in place before the thread starts, so a status or cancel call that comes
    // right after the reply already finds this job and not the one before it.
    c.state.compress.replace(job);
    // The thread is detached and outlives this handler, so it owns copies of the target and the
    // flag and its own handle to the job. Capturing the arguments or t by reference would leave it
    // with dangling ones.
    std::thread([t = *t, job, on = a.flag("on")] {
      move::compress_thread_main(t.bytes, t.shown, job, on);
    }).detach();
    // Returns at once with null; the caller follows the work through compress_status.
    return ok_null();
  });
  register_handler("compress_status", compress_status);
  register_handler("compress_cancel", [](const Args&, Ctx& c) -> Reply {
    // Acts on whichever job is in the slot now. The outcome shows up later in the result's
    // cancelled field.
    c.state.compress.cancel();
    return ok_null();
  });
  // The full compare of every pair reads whole files, so it runs off the async workers.
  register_handler("merge_hardlinks", merge_hardlinks, RunOn::Blocking);
}

}  // namespace kv
