/*
 * Turns the status of a similar-items job into the JSON the page reads. sim_status_to_json writes
 * the progress fields and hands the grouping to sim_result_to_json, which builds one array of rows
 * per group and one object per frame sequence. Both take an optional and answer null for an empty
 * one, so a null answer means no status, while a null "result" inside an object means a status
 * without a grouping. Nothing is shared or kept between calls.
 */
#include "app/commands/similar_json.h"

#include <cmath>

#include "core/frame/wtf8.h"

namespace kv {

namespace {

// JSON has no way to write NaN or infinity, so a duration that is not a finite number goes out as
// null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json item_to_json(const media::SimItem& it) {
  return json{{"id", it.id},       {"name", it.name},     {"folder", it.folder},
              {"path", it.path},   {"size", it.size},     {"mtime", it.mtime},
              {"width", it.width}, {"height", it.height}, {"duration", finite_or_null(it.duration)},
              {"kept", it.kept}};
}

json sequence_to_json(const media::FrameSequence& s) {
  return json{{"folder", lossy_utf8(s.folder)},
              {"pattern", lossy_utf8(s.pattern)},
              {"count", s.count},
              {"bytes", s.bytes},
              {"firstId", s.first_id},
              {"firstPath", lossy_utf8(s.first_path)}};
}

}  // namespace

json sim_result_to_json(const std::optional<media::SimResult>& result) {
  if (!result) return nullptr;
  // Made as an array from the start, so a result without groups is sent as [] and not as the null
  // of a default json.
  json groups = json::array();
  for (const auto& g : result->groups) {
    json rows = json::array();
    for (const media::SimItem& it : g) rows.push_back(item_to_json(it));
    groups.push_back(std::move(rows));
  }
  json sequences = json::array();
  for (const media::FrameSequence& s : result->sequences.first)
    sequences.push_back(sequence_to_json(s));
  json out = json::object();
  out["files"] = result->files;
  out["groups"] = std::move(groups);
  out["more"] = result->more;
  out["totalGroups"] = result->total_groups;
  out["totalFiles"] = result->total_files;
  out["sequences"] = std::move(sequences);
  // The three sequence totals are copied from the result, not counted from the array built above.
  out["seqCount"] = result->sequences.count;
  out["seqFiles"] = result->sequences.files;
  out["seqBytes"] = result->sequences.bytes;
  return out;
}

json sim_status_to_json(const std::optional<media::SimStatus>& status) {
  if (!status) return nullptr;
  json out = json::object();
  out["running"] = status->running;
  out["stage"] = 0;
  out["done"] = status->done;
  out["total"] = status->total;
  out["readBytes"] = status->read_bytes;
  out["cacheHits"] = status->cache_hits;
  out["elapsedMs"] = or_null(status->elapsed_ms);
  out["cancelled"] = status->cancelled;
  out["result"] = sim_result_to_json(status->result);
  return out;
}

}  // namespace kv
