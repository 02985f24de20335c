// Commands of the cleanup advice: the suggestions with their really-freed space, the items of one
// suggestion, and the "What is this?" explanation of an item.
#include "app/commands/advice.h"

#include <chrono>
#include "app/commands/delete.h"

#include "app/commands/commands.h"
#include "app/commands/index_copy.h"
#include "app/commands/index_slices.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/advice/explain.h"
#include "core/advice/matcher.h"
#include "core/advice/row_lists.h"
#include "core/ai/settings.h"
#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/index/node_lists.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

// The key of the tree's present state, read in a short hold; none while the tree is not complete.
std::optional<SuggestionsKey> present_key(ScanState& state, uint64_t generation,
                                          const char* label) {
  IndexGuard g = lock_index(state, label);
  const Tree& t = g.tree();
  if (!t.finalized || t.empty()) return std::nullopt;
  return suggestions_key(generation, t);
}

// After a change of marks the tree is the one the last run without skipping read: its groups,
// with what the marks and the antivirus folders now leave out taken out in short holds, are the
// groups of a new run. None when no such run was made for the present tree.
std::optional<CachedGroups> groups_of_unskipped_run(AppState& app, const CurrentIndex& cur,
                                                    const std::vector<std::string>& av) {
  const auto t0 = std::chrono::steady_clock::now();
  std::shared_ptr<const std::vector<RuleGroup>> all;
  std::optional<SkippedLeftOut> left;
  std::optional<CachedGroups> out;
  in_slices(
      *cur.state, "suggestions",
      [&](const Tree& t) {
        if (!t.finalized || t.empty()) return false;
        all = unskipped_groups_for(cur.generation, t);
        if (!all) return false;
        left.emplace(*all, skip_for_rules(t, av_nodes_under_root(t, av, cleanup_rules().style)));
        return true;
      },
      [&](const Tree& t, bool whole) { return left->step(t, whole ? 0 : kIdsPerHold); },
      [&](const Tree& t) {
        auto groups = left->leaves_all()
                          ? all
                          : std::make_shared<const std::vector<RuleGroup>>(left->result());
        out = store_rule_groups(app.suggestions, suggestions_key(cur.generation, t),
                                std::move(groups), ms_since(t0));
      });
  return out;
}

}  // namespace

std::expected<CachedGroups, std::string> suggestions_cached(AppState& app,
                                                            std::optional<Tree>* copy) {
  KV_TRY(cur, current_index(app));
  const std::vector<std::string> av = av_folders_of_root(cur.state->root);
  const PatternEnv env = snapshot_pattern_env();
  const std::optional<SuggestionsKey> key = present_key(*cur.state, cur.generation, "suggestions");
  if (!key) return cached_rule_groups(app.suggestions, cur.generation, Tree{}, av, env);
  if (auto hit = cached_groups_for(app.suggestions, *key)) return *hit;
  if (auto made = groups_of_unskipped_run(app, cur, av)) return *made;
  // The rules run on a copy, so the index is free meanwhile; the cache takes the copy's key.
  std::optional<Tree> own;
  std::optional<Tree>& tree = copy ? *copy : own;
  tree = copied_index_tree(*cur.state, "suggestions");
  return cached_rule_groups(app.suggestions, cur.generation, *tree, av, env);
}

HonestStatus honest_for(AppState& app, std::optional<Tree>* copy) {
  auto cur = current_index(app);
  if (!cur) return {};
  std::optional<SuggestionsKey> key = present_key(*cur->state, cur->generation, "honest_for");
  if (!key) return {};
  std::shared_ptr<HonestJob> job = honest_job_with_key(*key);
  if (!job) {
    // The job reads the disk for a long time, so it gets a tree of its own: the one the
    // suggestions were just made from when it is still the present state, else a copy that its
    // thread makes, so that this answer does not wait for it.
    if (copy && *copy && suggestions_key(cur->generation, **copy) == *key)
      job = spawn_named_job(cur->generation, std::move(**copy));
    else
      job = spawn_named_job(*key,
                            [scan = cur->state] { return copied_index_tree(*scan, "honest_for"); });
  }
  return honest_status(*job);
}

std::expected<SuggestionItems, std::string> suggestion_items_of(AppState& app, CachedGroups cached,
                                                                const std::string& id,
                                                                uint64_t limit) {
  KV_TRY(cur, current_index(app));
  const std::vector<std::string> av = av_folders_of_root(cur.state->root);
  const PatternEnv env = snapshot_pattern_env();
  for (int tries = 0;; ++tries) {
    IndexGuard g = lock_index(*cur.state, "suggestion_items");
    const Tree& t = g.tree();
    const bool fresh = cached.ready && cached.key == suggestions_key(cur.generation, t);
    if (!fresh && tries < 2) {
      // Groups of another state are made anew on a copy, outside the lock, and looked at again.
      release_index_lock(g);
      KV_TRY(again, suggestions_cached(app));
      cached = std::move(again);
      continue;
    }
    // A tree that keeps changing under the copies gets its groups made in the hold, as they
    // must describe what is locked now.
    if (!fresh) cached = cached_rule_groups(app.suggestions, cur.generation, t, av, env);
    const RuleSet& rules = cleanup_rules();
    const RuleGroup* group = nullptr;
    for (const RuleGroup& rg : *cached.groups)
      if (rules.rules[rg.rule].id == id) {
        group = &rg;
        break;
      }
    if (!cached.ready || !group) return std::unexpected(translate("err.noSuggestion"));
    SuggestionItems out;
    out.ids = live_ids(t, group->ids);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, out.ids.size()));
    out.rows = rows_for_ids(t, std::vector<NodeId>(out.ids.begin(), out.ids.begin() + n));
    release_index_lock(g);
    read_disk_facts(out.rows);
    return out;
  }
}

namespace {

json suggestion_json(const Suggestion& s) {
  json j = json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["risk"] = std::string(risk_name(s.risk));
  j["explain"] = s.explain;
  j["freed"] = or_null(s.freed);
  j["shared"] = or_null(s.shared);
  j["estimated"] = s.estimated;
  j["evidence"] = s.evidence;
  j["noDelete"] = s.no_delete;
  j["link"] = s.link;
  j["total"] = s.total;
  j["alloc"] = s.alloc;
  j["count"] = s.count;
  return j;
}

Reply suggestions(const Args&, Ctx& c) {
  // One copy of the tree serves both the rules and the really-freed job when both need one.
  std::optional<Tree> copy;
  KV_TRY(cached, suggestions_cached(c.state, &copy));
  HonestStatus st;
  if (cached.ready) st = honest_for(c.state, &copy);
  copy.reset();
  const RuleSet& rules = cleanup_rules();
  json groups = json::array();
  for (const RuleGroup& g : *cached.groups)
    groups.push_back(suggestion_json(make_suggestion(g, rules, st.result ? &*st.result : nullptr)));
  json honest = json::object();
  honest["running"] = st.running;
  honest["done"] = st.done;
  honest["total"] = st.total;
  json out = json::object();
  out["ready"] = cached.ready;
  out["groups"] = std::move(groups);
  out["honest"] = std::move(honest);
  return ok(std::move(out));
}

Reply suggestion_items(const Args& a, Ctx& c) {
  KV_TRY(cached, suggestions_cached(c.state));
  KV_TRY(items, suggestion_items_of(c.state, std::move(cached), a.text("id"), a.u("limit")));
  json out = json::object();
  out["total"] = items.ids.size();
  out["ids"] = items.ids;
  out["rows"] = list_rows_json(items.rows);
  return ok(std::move(out));
}

Reply explain_item(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  const PatternEnv env = snapshot_pattern_env();
  IndexGuard g = lock_index(*cur.state, "explain_item");
  const Tree& t = g.tree();
  if (id >= t.node_count()) {
    release_index_lock(g);
    return fail(translate("err.noItem"));
  }
  const std::string path = full_path(t, id);
  // A name that is not UTF-8 shows as text that another folder may have: no cached answer.
  const bool cacheable = is_valid_utf8(node_path_bytes(t, id));
  std::optional<Explanation> rule = explain_node(t, id, explain_entries(), cleanup_rules(), env);
  const Node& n = t.node(id);
  json out = json::object();
  out["path"] = path;
  out["name"] = node_name_text(t, id);
  out["isDir"] = n.is_dir();
  out["size"] = n.size;
  out["files"] = n.files;
  release_index_lock(g);
  out["rule"] = rule ? explanation_to_json(*rule) : json(nullptr);
  const std::optional<Explanation> cached =
      cacheable ? ai::cached_answer(path) : std::optional<Explanation>();
  const ai::AiPrefs prefs = ai::current_prefs();
  out["ai"] = cached ? explanation_to_json(*cached) : json(nullptr);
  out["aiEnabled"] = prefs.on();
  out["aiProvider"] =
      prefs.provider ? json(std::string(ai::provider_id(*prefs.provider))) : json(nullptr);
  return ok(std::move(out));
}

}  // namespace

void register_advice_commands() {
  // The delete plan names the programs to close by the rules whose groups hold its items.
  set_plan_suggestions(
      [](AppState& app) -> std::expected<std::vector<remove::RuleHits>, std::string> {
        auto cached = suggestions_cached(app);
        if (!cached) return std::unexpected(cached.error());
        std::vector<remove::RuleHits> hits;
        if (!cached->groups) return hits;
        const RuleSet& rules = cleanup_rules();
        for (const RuleGroup& g : *cached->groups)
          if (g.rule < rules.rules.size()) hits.push_back({g.ids, rules.rules[g.rule].id});
        return hits;
      });
  register_handler("suggestions", suggestions, RunOn::Blocking);
  register_handler("suggestion_items", suggestion_items, RunOn::Blocking);
  register_handler("explain_item", explain_item);
}

}  // namespace kv
