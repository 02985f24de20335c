/*
 * Turns scan progress and exclusion rules into the JSON objects that the page reads. Paths and
 * stored rules are byte strings that need not be valid UTF-8, so they pass through lossy_utf8
 * first; the result is for showing and may differ from the exact bytes. The rules object is built
 * in one place and used again inside the fuller answer with the presets.
 */
#include "app/commands/scan_json.h"

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"

namespace kv {
namespace {

json text_list(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(lossy_utf8(s));
  return a;
}

}  // namespace

json scan_progress_json(const ScanProgress& p) {
  json j = json::object();
  j["scanId"] = p.scan_id;
  j["root"] = lossy_utf8(p.root);
  j["files"] = p.files;
  j["dirs"] = p.dirs;
  j["bytes"] = p.bytes;
  j["alloc"] = p.alloc;
  j["errors"] = p.errors;
  j["elapsedMs"] = p.elapsed_ms;
  j["filesPerSec"] = p.files_per_sec;
  j["current"] = lossy_utf8(p.current);
  j["done"] = p.done;
  j["cancelled"] = p.cancelled;
  j["tick"] = p.tick;
  j["mode"] = scan_mode_name(p.mode);
  j["lowLoad"] = p.low_load;
  j["scannedAt"] = or_null(p.scanned_at);
  j["slow"] = p.slow;
  j["excluded"] = p.excluded;
  j["lost"] = p.lost;
  j["workDone"] = p.work_done;
  j["workTotal"] = p.work_total;
  return j;
}

json exclude_rules_json(const ExcludeRules& rules) {
  json j = json::object();
  j["names"] = text_list(rules.names);
  j["paths"] = text_list(rules.paths);
  j["globs"] = text_list(rules.globs);
  return j;
}

json exclude_rules_answer(const ExcludeRules& rules) {
  json common = json::array();
  // Indexed by the numeric value of a preset's kind, so the order must match that enum: kind 1
  // gives "path". A new kind needs an entry here, or the lookup reads past the end.
  static constexpr const char* kKinds[] = {"name", "path", "glob"};
  for (const auto& p : exclude_presets())
    common.push_back(
        json::array({translate(p.label_key), p.name, kKinds[static_cast<size_t>(p.kind)]}));
  json j = json::object();
  j["rules"] = exclude_rules_json(rules);
  j["common"] = std::move(common);
  return j;
}

}  // namespace kv
