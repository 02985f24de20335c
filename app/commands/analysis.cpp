// Analyses of a folder (ages, types, largest files, over-long paths), path lookup and copying
// rows as a table.
#include <algorithm>
#include <chrono>

#include "app/commands/commands.h"
#include "app/commands/shell.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/frame/log.h"
#include "core/index/rows.h"
#include "core/index/tree_ops.h"
#include "core/views/analysis.h"
#include "core/views/export.h"
#include "core/views/longpaths.h"

namespace kv {

namespace {

uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

Reply analysis_ages(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "analysis_ages");
  if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
  std::vector<AgeRow> rows = age_breakdown(g.tree(), id, unix_now());
  release_index_lock(g);
  json out = json::array();
  for (AgeRow& r : rows)
    out.push_back(json{{"label", std::move(r.label)}, {"size", r.size}, {"files", r.files}});
  return ok(std::move(out));
}

Reply analysis_types(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "analysis_types");
  if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
  std::vector<CategoryRow> rows = type_breakdown(g.tree(), id);
  release_index_lock(g);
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
  const uint64_t limit = std::clamp<uint64_t>(a.u("limit"), 1, kTopFilesMax);
  const std::optional<uint64_t> age = a.opt_u("age");
  const std::optional<uint64_t> cat = a.opt_u("cat");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "analysis_top");
  const Tree& t = g.tree();
  if (auto okid = check_node_id(t, id); !okid) return fail(okid.error());
  std::optional<std::pair<uint64_t, uint64_t>> age_filter;
  if (age) age_filter.emplace(*age, unix_now());
  std::vector<NodeId> ids = top_files(t, id, limit, age_filter, cat);
  std::vector<ListRow> rows;
  rows.reserve(ids.size());
  for (NodeId f : ids) rows.push_back(list_row(t, f));
  release_index_lock(g);
  read_disk_facts(rows);
  json out = json::array();
  for (const ListRow& r : rows) out.push_back(list_row_json(r));
  return ok(std::move(out));
}

Reply long_paths(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const uint64_t limit = std::clamp<uint64_t>(a.u("limit"), 1, kLongPathRowsMax);
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "long_paths");
  const Tree& t = g.tree();
  if (auto okid = check_node_id(t, id); !okid) return fail(okid.error());
  auto found = long_path_files(t, id, kLongPathLimit, SIZE_MAX);
  const size_t shown = std::min<size_t>(found.size(), limit);
  std::vector<ListRow> list(shown);
  std::vector<std::string> paths(shown);
  for (size_t i = 0; i < shown; ++i) {
    list[i] = list_row(t, found[i].first);
    paths[i] = full_path(t, found[i].first);
  }
  release_index_lock(g);
  read_disk_facts(list);
  json rows = json::array();
  for (size_t i = 0; i < shown; ++i) {
    json r = list_row_json(list[i]);
    r["path"] = std::move(paths[i]);
    r["len"] = found[i].second;
    rows.push_back(std::move(r));
  }
  return ok(json{{"total", found.size()}, {"rows", std::move(rows)}});
}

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
  IndexGuard g = lock_index(*cur.state, "copy_rows");
  for (NodeId id : ids)
    if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
  const std::string text = tsv_text(rows_table(g.tree(), ids, {}));
  release_index_lock(g);
  if (auto done = copy_text_to_clipboard(c.state, text); !done) return fail(done.error());
  return ok(json(ids.size()));
}

Reply export_result(const std::string& path, size_t rows) {
  return ok(json{{"path", path}, {"rows", rows}});
}

Reply run_export(const Table& table, ExportFormat format, const std::string& path) {
  if (auto done = export_to_path(format, table, path); !done) {
    log_line("export", "failed: " + done.error());
    return fail(done.error());
  }
  log_line("export", std::string(export_format_log_name(format)) + " " +
                         std::to_string(table.rows.size()) + " rows -> " + path);
  return export_result(path, table.rows.size());
}

Reply export_list(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const auto format = static_cast<ExportFormat>(a.u("format"));
  const std::string& path = a.text("path");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "export_list");
  if (auto okid = check_node_id(g.tree(), id); !okid) return fail(okid.error());
  Table table = list_table(g.tree(), id);
  release_index_lock(g);
  return run_export(table, format, path);
}

Reply export_table(const Args& a, Ctx& c) {
  const Table& table = a.custom<Table>("table");
  const auto format = static_cast<ExportFormat>(a.u("format"));
  const std::string& path = a.text("path");
  if (format == ExportFormat::Html) {
    KV_TRY(cur, current_index(c.state));
    (void)cur;
  }
  return run_export(table, format, path);
}

Reply export_dir(const Args&, Ctx& c) {
  const auto& dir = c.state.options.export_dir;
  return dir ? ok(json(*dir)) : ok_null();
}

}  // namespace

void register_analysis_commands() {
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
  register_handler("export_list", export_list);
  register_handler("export_table", export_table);
  register_handler("export_dir", export_dir);
}

}  // namespace kv
