// Analyses of a folder (ages, types, largest files, over-long paths, owners), path lookup,
// copying rows as a table and exports.
#include <algorithm>
#include <chrono>
#include <thread>

#include "app/commands/commands.h"
#include "app/commands/index_copy.h"
#include "app/commands/index_slices.h"
#include "app/commands/shell.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/rows.h"
#include "core/index/tree_ops.h"
#include "core/views/analysis.h"
#include "core/views/export.h"
#include "core/views/longpaths.h"
#include "core/views/owners.h"
#include "core/views/report.h"

namespace kv {

namespace {

// The measure the page shows: "alloc" is the space on disk; "size" (and "files", whose
// breakdowns still show bytes) the apparent size.
Measure measure_arg(const Args& a) {
  // The metric arrives as a number, where 1 is "alloc"; a missing one counts as 0 and so gives the
  // apparent size.
  return a.opt_u("metric").value_or(0) == 1 ? Measure::OnDisk : Measure::Size;
}

// The rows are counted without labels under the lock and labelled after it is released, which
// keeps the work on texts out of the hold.
Reply analysis_ages(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const Measure m = measure_arg(a);
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "analysis_ages");
  if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
  std::vector<AgeRow> rows = age_breakdown_bare(g.tree(), id, unix_now(), m);
  release_index_lock(g);
  label_age_rows(rows);
  json out = json::array();
  for (AgeRow& r : rows)
    out.push_back(json{{"label", std::move(r.label)}, {"size", r.size}, {"files", r.files}});
  return ok(std::move(out));
}

// The folder is walked in slices, so other commands can take the index lock between them; only the
// raw sums are gathered in the walk, and the rows are made from them afterwards.
Reply analysis_types(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const Measure m = measure_arg(a);
  KV_TRY(cur, current_index(c.state));
  std::optional<TypeSumsCollector> collect;
  TypeSums sums;
  // The start callback puts a new collector in place of any former one, so a walk that begins
  // again does not add to half-made sums.
  const std::optional<std::string> bad_id = walk_in_slices(
      *cur.state, "analysis_types", id, [&](const Tree& t) { collect.emplace(t, m); },
      [&](const Tree& t, NodeId f, const Node& n) {
        // Folders are left out because a folder's size already includes its files: a folder with
        // one 3 MB file would otherwise add 6 MB.
        if (!n.is_dir()) collect->add(t, f, n);
        return true;
      },
      [&](const Tree&) { sums = collect->take(); });
  if (bad_id) return fail(*bad_id);
  std::vector<CategoryRow> rows = type_rows(std::move(sums));
  json out = json::array();
  for (CategoryRow& r : rows) {
    json exts = json::array();
    for (ExtRow& e : r.exts)
      exts.push_back(json{{"ext", std::move(e.ext)}, {"size", e.size}, {"files", e.files}});
    out.push_back(
        json{{"cat", r.cat}, {"size", r.size}, {"files", r.files}, {"exts", std::move(exts)}});
  }
  return ok(std::move(out));
}

Reply analysis_top(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  // A limit of 0 becomes 1, and one above kTopFilesMax is cut to it, so the request cannot ask for
  // an unbounded list.
  const uint64_t limit = std::clamp<uint64_t>(a.u("limit"), 1, kTopFilesMax);
  const std::optional<uint64_t> age = a.opt_u("age");
  const std::optional<uint64_t> cat = a.opt_u("cat");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "analysis_top");
  const Tree& t = g.tree();
  if (auto okid = check_node_id(t, id); !okid) return fail(okid.error());
  std::optional<std::pair<uint64_t, uint64_t>> age_filter;
  // The present time is read once and goes with the age, so that all files are judged against the
  // same moment.
  if (age) age_filter.emplace(*age, unix_now());
  std::vector<NodeId> ids = top_files(t, id, limit, age_filter, cat, measure_arg(a));
  std::vector<ListRow> rows;
  rows.reserve(ids.size());
  // The rows are copied out of the tree while it is locked; after the release below, `t` must not
  // be read again.
  for (NodeId f : ids) rows.push_back(list_row(t, f));
  release_index_lock(g);
  // The disk is asked only after the release, so a slow drive does not hold up commands that need
  // the index.
  read_disk_facts(rows);
  json out = json::array();
  for (const ListRow& r : rows) out.push_back(list_row_json(r));
  return ok(std::move(out));
}

Reply long_paths(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const uint64_t limit = std::clamp<uint64_t>(a.u("limit"), 1, kLongPathRowsMax);
  KV_TRY(cur, current_index(c.state));
  std::optional<LongPathCollector> collect;
  std::vector<std::pair<NodeId, uint64_t>> found;
  std::vector<ListRow> list;
  std::vector<std::string> paths;
  size_t shown = 0;
  const std::optional<std::string> bad_id = walk_in_slices(
      *cur.state, "long_paths", id, [&](const Tree& t) { collect.emplace(t, id, kLongPathLimit); },
      [&](const Tree& t, NodeId f, const Node& n) { return collect->visit(t, f, n); },
      [&](const Tree& t) {
        // All finds are taken, not just those to be shown, because the reply's total counts them
        // all: with 40 found and 10 shown, total is 40 and rows has 10 entries.
        found = collect->take(SIZE_MAX);
        shown = std::min<size_t>(found.size(), limit);
        list.resize(shown);
        paths.resize(shown);
        for (size_t i = 0; i < shown; ++i) {
          // Rows and paths need the tree, so they are made in this last callback, under the lock,
          // and only for the entries shown.
          list[i] = list_row(t, found[i].first);
          paths[i] = full_path(t, found[i].first);
        }
      });
  if (bad_id) return fail(*bad_id);
  read_disk_facts(list);
  json rows = json::array();
  // `list`, `paths` and `found` are matched by position, so none of them may be reordered between
  // the walk and this loop.
  for (size_t i = 0; i < shown; ++i) {
    json r = list_row_json(list[i]);
    r["path"] = std::move(paths[i]);
    r["len"] = found[i].second;
    rows.push_back(std::move(r));
  }
  return ok(json{{"total", found.size()}, {"rows", std::move(rows)}});
}

// A path that is not in the tree is answered with null, not with an error; errors are left for a
// missing index.
Reply id_of_path(const Args& a, Ctx& c) {
  const std::string& path = a.text("path");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "id_of_path");
  std::optional<NodeId> id = find_by_path(g.tree(), path);
  release_index_lock(g);
  return id ? ok(json(*id)) : ok_null();
}

Reply copy_rows(const Args& a, Ctx& c) {
  const std::vector<uint32_t>& ids = a.ids("ids");
  KV_TRY(cur, current_index(c.state));
  // The table's texts are fetched before the lock, so the hold is spent on the tree alone.
  const NodeTableTexts texts = node_table_texts();
  IndexGuard g = lock_index(*cur.state, "copy_rows");
  // All ids are checked before a row is made, so one bad id refuses the whole request and the
  // clipboard keeps what it had.
  for (NodeId id : ids)
    if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
  Table table = rows_table(g.tree(), ids, {}, texts);
  release_index_lock(g);
  const std::string text = tsv_text(table);
  if (auto done = copy_text_to_clipboard(c.state, text); !done) return fail(done.error());
  return ok(json(ids.size()));
}

// The job's thread: the index lock is held only to copy the tree, so neither the pass over the
// files nor their queries block the page's commands.
void run_owners_count(const std::shared_ptr<OwnersJob>& job, ScanState& state, NodeId id,
                      const OwnerCalls& calls) {
  OwnerFiles files;
  {
    // The block ends this thread's use of the copy before the count begins; the count needs only
    // the file list, so it does not keep a whole tree in memory for its long run.
    const std::shared_ptr<const Tree> tree = copy_index_tree(state, "owners");
    // owners_start hands the id over unchecked, so it is checked here, against the very copy that
    // is about to be read.
    if (id >= tree->node_count()) {
      // Ending with an empty result is what stops a page that polls the status.
      OwnersResult none;
      none.root = id;
      finish_owners_job(*job, std::move(none));
      return;
    }
    files = owner_files_of(*tree, id);
  }
  OwnersResult r = count_owners(files, *job, calls);
  // Measured from the job's start, so the wait for the lock and the copying of the tree are part
  // of the logged time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - job->started)
                      .count();
  log_line("owners", std::to_string(r.rows.size()) + " accounts, " + std::to_string(r.unreadable) +
                         " unreadable, " + std::to_string(ms) + " ms");
  // This comes last because it moves the result away, and the log line above still reads it.
  finish_owners_job(*job, std::move(r));
}

// Replies as soon as the thread is started; the page then follows the job through owners_status
// and asks for one account's files with owner_files.
Reply owners_start(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  auto job = std::make_shared<OwnersJob>();
  // The generation is set before the job goes into the slot, since the status and file commands
  // compare it to tell whether the job belongs to the present scan.
  job->generation = cur.generation;
  c.state.owners.replace(job);
  // The thread is detached, so it owns what it uses: the shared pointers keep the job and the scan
  // state alive even if a newer job or scan takes their place meanwhile.
  std::thread([job, state = cur.state, id, calls = owner_calls()] {
    run_owners_count(job, *state, id, calls);
  }).detach();
  return ok_null();
}

// The envelope of a job's status; `result` is the job's own object or null.
json job_status_json(bool running, uint64_t done, uint64_t total, std::optional<double> elapsed,
                     json result) {
  return json{{"running", running},
              {"done", done},
              {"total", total},
              {"elapsedMs", or_null(elapsed)},
              {"result", std::move(result)}};
}

json owners_result_json(const OwnersResult& r) {
  json rows = json::array();
  for (const OwnerRow& o : r.rows)
    rows.push_back(
        json{{"owner", o.owner}, {"name", o.name}, {"bytes", o.bytes}, {"files", o.files}});
  return json{{"root", r.root}, {"rows", std::move(rows)}, {"unreadable", r.unreadable}};
}

Reply owners_status(const Args&, Ctx& c) {
  auto cur = current_index(c.state);
  auto [job, running] = c.state.owners.view();
  // With no index, or with a job from another scan, the answer is null and not an error, so a page
  // that polls is not shown a failure. The slot is expected to hold a job at all times, as it is
  // used here without a test.
  if (!cur || job->generation != cur->generation) return ok_null();
  const auto run = job->result();
  // Until the job has finished, the elapsed time and the result are both null and only the two
  // counters tell of progress.
  return ok(job_status_json(running, job->done.load(), job->total.load(),
                            run ? std::optional(run->elapsed_ms) : std::nullopt,
                            run ? owners_result_json(*run->value) : json(nullptr)));
}

Reply owners_cancel(const Args&, Ctx& c) {
  c.state.owners.cancel();
  return ok_null();
}

Reply owner_files(const Args& a, Ctx& c) {
  const auto owner = static_cast<uint16_t>(a.u("owner"));
  const uint64_t limit = std::clamp<uint64_t>(a.u("limit"), 1, kOwnerFilesMax);
  std::shared_ptr<OwnersJob> job = c.state.owners.current();
  const auto run = job->result();
  if (!run) return fail(translate("ow.notYet"));
  // This pointer keeps the result alive while it is read, even if another owners_start replaces
  // the job.
  const std::shared_ptr<const OwnersResult> result = run->value;
  KV_TRY(cur, current_index(c.state));
  // Node ids belong to the scan that made them: an owner map of an earlier scan would name
  // other files of the new tree.
  if (job->generation != cur.generation) return fail(translate("ow.notYet"));
  // Only the sizes need the tree: they are read in slices of the owner's ids.
  const std::vector<NodeId> all = owner_file_ids(*result, owner);
  std::optional<LargestFiles> top;
  size_t next = 0;
  std::vector<ListRow> rows;
  // The start callback resets both the collector and the position: were only one reset, a repeated
  // start would count files twice or leave some out. The list rows are made in the last callback,
  // as they read the tree.
  in_slices(
      *cur.state, "owner_files",
      [&](const Tree&) {
        top.emplace(limit);
        next = 0;
        return true;
      },
      [&](const Tree& t, bool every) {
        // One hold takes at most kIdsPerHold ids, or all that are left when `every` is set. With
        // 10 ids and 4 per hold the ends would be 4, 8 and 10; testing what is left keeps the end
        // within the list.
        const size_t end =
            every || all.size() - next < kIdsPerHold ? all.size() : next + kIdsPerHold;
        for (; next < end; ++next) top->add(t, all[next]);
        // An owner without files is finished in the first slice and gets an empty list.
        return next >= all.size();
      },
      [&](const Tree& t) {
        for (NodeId f : top->take()) rows.push_back(list_row(t, f));
      });
  read_disk_facts(rows);
  return ok(list_rows_json(rows));
}

// The export job shared by both commands: for "html" the report's figures are gathered under the
// index lock first; folders are made and the file written after it is released.
Reply export_report(AppState& app, const Table& table, ExportFormat format, const std::string& path,
                    NodeId report_root) {
  // Stays empty for the other formats, which therefore need no index here and are exported with a
  // null report.
  std::optional<ReportData> report;
  if (format == ExportFormat::Html) {
    KV_TRY(cur, current_index(app));
    IndexGuard g = lock_index(*cur.state, "export_report");
    // Checked here even if the caller did so before, because the lock was free in between and the
    // tree may have changed; export_table does not check the id at all.
    if (auto okid = check_node_id(g.tree(), report_root); !okid) return fail(okid.error());
    report = report_data(g.tree(), report_root, unix_now());
    release_index_lock(g);
  }
  if (auto done = export_to_path(format, table, report ? &*report : nullptr, path); !done) {
    log_line("export", "failed: " + done.error());
    return fail(done.error());
  }
  log_line("export", std::string(export_format_log_name(format)) + " " +
                         std::to_string(row_count(table)) + " rows -> " + path);
  return ok(json{{"path", path}, {"rows", row_count(table)}});
}

Reply export_list(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const auto format = static_cast<ExportFormat>(a.u("format"));
  const std::string& path = a.text("path");
  KV_TRY(cur, current_index(c.state));
  const NodeTableTexts texts = node_table_texts();
  IndexGuard g = lock_index(*cur.state, "export_list");
  if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
  Table table = list_table(g.tree(), id, texts);
  // The lock has to be released before the call: export_report takes it again for "html", and the
  // index mutex is not recursive, so holding it would block this thread forever.
  release_index_lock(g);
  return export_report(c.state, table, format, path, id);
}

// The rows come from the page, not from the tree, so without "html" this export works before a
// scan too.
Reply export_table(const Args& a, Ctx& c) {
  const Table& table = a.custom<Table>("table");
  const auto format = static_cast<ExportFormat>(a.u("format"));
  const std::string& path = a.text("path");
  // A report without a given root covers node 0, the root of the whole tree.
  const auto root = static_cast<NodeId>(a.opt_u("reportRoot").value_or(0));
  return export_report(c.state, table, format, path, root);
}

Reply export_dir(const Args&, Ctx& c) {
  const auto& dir = c.state.options.export_dir;
  // Null tells the page that no export folder was set in the options.
  return dir ? ok(json(*dir)) : ok_null();
}

}  // namespace

void register_analysis_commands() {
  // A table that cannot be read fails with the reader's own text; otherwise the std::any has to
  // hold a Table, the type that export_table asks for.
  register_arg_reader(ArgType::Table, [](const json& v) -> std::expected<std::any, std::string> {
    auto t = table_from_json(v);
    if (!t) return std::unexpected(t.error());
    return std::any(std::move(*t));
  });
  register_handler("analysis_ages", analysis_ages);
  register_handler("analysis_types", analysis_types);
  register_handler("analysis_top", analysis_top);
  register_handler("long_paths", long_paths);
  register_handler("id_of_path", id_of_path);
  register_handler("copy_rows", copy_rows);
  register_handler("owners_start", owners_start);
  register_handler("owners_status", owners_status);
  register_handler("owners_cancel", owners_cancel);
  register_handler("owner_files", owner_files);
  register_handler("export_list", export_list);
  register_handler("export_table", export_table);
  register_handler("export_dir", export_dir);
}

}  // namespace kv
