// Commands of the AI explanations: the settings and keys, the explain and test requests, and
// follow-up questions. Requests run on the blocking pool with no lock held.
#include <chrono>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/advice/explain.h"
#include "core/advice/matcher.h"
#include "core/ai/explain.h"
#include "core/ai/followup.h"
#include "core/ai/settings.h"
#include "core/ai/tools.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/os/accounts.h"
#include "core/os/secrets.h"
#include "core/remove/protect.h"

namespace kv {
namespace {

using namespace ai;

// The request carries the enumerator's own number, so renumbering AiProvider changes which
// provider a request selects.
AiProvider provider_arg(const Args& a, std::string_view key) {
  return static_cast<AiProvider>(a.u(key));
}

json provider_json(const std::optional<AiProvider>& p) {
  return p ? json(std::string(provider_id(*p))) : json(nullptr);
}

Reply ai_settings(const Args& a, Ctx&) {
  const AiPrefs prefs = current_prefs();
  const DetectedTools tools = detect_ai_tools(a.flag("again"));
  Keys keys = load_ai_keys();
  json detected = json::object();
  detected["claudeCode"] = or_null(tools.claude_code);
  detected["codex"] = or_null(tools.codex);
  json out = json::object();
  out["enabled"] = prefs.enabled;
  out["provider"] = provider_json(prefs.provider);
  out["detected"] = std::move(detected);
  // The keys are answered only as flags for whether a non-empty one is stored; their text stays
  // out of the reply.
  out["hasGeminiKey"] = keys.gemini && !keys.gemini->empty();
  out["hasClaudeKey"] = keys.claude && !keys.claude->empty();
  // Where the keys' master key lives: the page says how far the protection goes.
  out["keyStore"] = os::master_key_home() == os::KeyHome::SecretService ? "keyring" : "file";
  return ok(std::move(out));
}

Reply ai_set(const Args& a, Ctx&) {
  PrefsSlot& s = prefs_slot();
  // The lock is held through the save, so two calls at once cannot leave one call's settings in
  // the slot and the other's in the file.
  std::lock_guard lock(s.mu);
  s.prefs.enabled = a.flag("enabled");
  // A request without a provider clears the choice instead of keeping the former one.
  s.prefs.provider = a.has("provider") ? std::optional(provider_arg(a, "provider")) : std::nullopt;
  s.loaded = true;
  // The slot is changed before the save, so after a failed save the page gets the error while the
  // slot keeps the new settings.
  if (auto saved = save_ai_prefs(s.prefs); !saved)
    return fail(translate("err.saveSettings", {{"e", saved.error().text}}));
  return ok_null();
}

// Both keys are loaded, one is changed and both are written back, so the other provider's key
// survives.
Reply ai_set_key(const Args& a, Ctx&) {
  const AiProvider p = provider_arg(a, "provider");
  if (!is_web_api(p)) return fail(translate("ai.noKeyNeeded"));
  std::string key(trim_unicode_space(a.text("key")));
  // The test comes before the stored keys are loaded, so a refused key changes nothing; the local
  // copy is wiped on this way out too.
  if (!key_is_clean(key)) {
    os::wipe_secret(key);
    return fail(translate("ai.e.keyChars"));
  }
  Keys keys = load_ai_keys();
  // Each web provider other than Gemini is taken as Claude here, so a third one needs a branch of
  // its own.
  std::optional<std::string>& slot = p == AiProvider::Gemini ? keys.gemini : keys.claude;
  // The old key is wiped before it is replaced, as the assignment may give its memory back with
  // the text still in it.
  if (slot) os::wipe_secret(*slot);
  // Text of nothing but spaces is empty after the trim, and an empty key removes the stored one.
  slot = key.empty() ? std::nullopt : std::optional(key);
  os::wipe_secret(key);
  if (auto saved = save_ai_keys(keys); !saved)
    return fail(translate("err.saveKey", {{"e", saved.error()}}));
  return ok_null();
}

Reply ai_explain(const Args& a, Ctx& c) {
  const AiPrefs prefs = current_prefs();
  if (!prefs.on()) return fail(translate("ai.enableFirst"));
  // The homes, the cache and the pattern environment are made ready before the lock, so that the
  // hold covers only work on the tree.
  const std::vector<std::string> homes = os::other_user_homes();
  KV_TRY(cur, current_index(c.state));
  prime_ai_cache();
  const PatternEnv env = snapshot_pattern_env();
  const NodeId id = a.id("id");
  IndexGuard g = lock_index(*cur.state, "ai_explain");
  const Tree& t = g.tree();
  // The id comes from the page and may belong to an earlier tree, so it is tested before a node is
  // read.
  if (id >= t.node_count()) {
    release_index_lock(g);
    return fail(translate("err.noItem"));
  }
  // The callback says whether the entries or the cleanup rules already explain a node. It refers
  // to the locked tree, so it may be called only within this hold.
  auto ask = prepare_explain(
      t, id,
      [&](NodeId n) {
        return explain_node(t, n, explain_entries(), cleanup_rules(), env).has_value();
      },
      homes);
  // Only `ask` is used from here on, so the index is free during the request, however long the
  // provider takes.
  release_index_lock(g);
  if (!ask) return fail(ask.error());
  // prefs.on() has to imply a chosen provider, since it is dereferenced here with no further test.
  KV_TRY(answers, explain_job(*prefs.provider, ask->facts));
  KV_TRY(clicked, store_answers(*ask, std::move(answers)));
  return ok(explanation_to_json(clicked));
}

// The provider comes from the request and the facts are fixed, so a test needs neither an index
// nor enabled explanations, and a provider can be tried before it is saved.
Reply ai_test(const Args& a, Ctx&) {
  const AiProvider p = provider_arg(a, "provider");
  const auto start = std::chrono::steady_clock::now();
  KV_TRY(answers, explain_job(p, {test_facts()}));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok(translate("ai.testOk", {{"secs", decimal_text(secs)},
                                    {"title", answers.empty() ? "" : answers.front().title}}));
}

Reply ai_followup(const Args& a, Ctx& c) {
  const AiPrefs prefs = current_prefs();
  if (!prefs.on()) return fail(translate("ai.enableFirst"));
  const std::vector<std::string> homes = os::other_user_homes();
  KV_TRY(cur, current_index(c.state));
  prime_ai_cache();
  const PatternEnv penv = snapshot_pattern_env();
  const NodeId id = a.id("id");
  std::string path;
  std::optional<Explanation> verdict;
  FolderFacts facts;
  {
    IndexGuard g = lock_index(*cur.state, "ai_followup");
    const Tree& t = g.tree();
    if (id >= t.node_count()) {
      release_index_lock(g);
      return fail(translate("err.noItem"));
    }
    path = full_path(t, id);
    verdict = explain_node(t, id, explain_entries(), cleanup_rules(), penv);
    // The rules' explanation wins over a cached answer. The cache is asked by the path's text,
    // which a name that is not UTF-8 could share with another folder, so such names are not looked
    // up.
    if (!verdict && is_valid_utf8(node_path_bytes(t, id))) verdict = cached_answer(path);
    // The facts stay empty when one of the two refusals after the lock is going to end the command
    // anyway.
    if (verdict && !in_other_home(path, homes)) facts = folder_facts(t, id, homes);
    release_index_lock(g);
  }
  if (!verdict) return fail(translate("ai.askFirst"));
  if (in_other_home(path, homes)) return fail(translate("ai.e.otherHome"));
  const auto env = remove::system_protect_env();
  std::optional<std::string> blocked;
  // A protection that only warns does not count as blocked; the prompt gets a reason only when the
  // item is fully protected.
  if (auto p = remove::protection_reason(path, remove::protected_roots(env), env);
      p && !p->warn_only)
    blocked = p->reason;
  const auto& turns = a.custom<std::vector<Turn>>("turns");
  KV_TRY(prompt, build_followup_prompt(facts, *verdict, blocked, turns, a.text("question")));
  const auto start = std::chrono::steady_clock::now();
  auto answer = followup_with_retry(*prefs.provider, prompt);
  std::string result;
  if (answer) {
    size_t n = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are skipped.
    // "é" is C3 A9, of which only C3 counts, so it adds 1.
    for (unsigned char ch : *answer) n += (ch & 0xC0) != 0x80;
    result = std::to_string(n) + " chars";
  } else {
    result = answer.error();
  }
  // The log gets the question's number, the time and the answer's length or the error, not the
  // conversation itself. With two earlier turns this is follow-up 3.
  log_line("ai", std::string(provider_display(*prefs.provider)) + " follow-up " +
                     std::to_string(turns.size() + 1) + " in " +
                     seconds_text(std::chrono::steady_clock::now() - start) + " s: " + result);
  if (!answer) return fail(answer.error());
  return ok(*answer);
}

}  // namespace

void register_ai_commands() {
  // ai_followup takes the value out as std::vector<Turn>, so the std::any made here has to hold
  // exactly that type.
  register_arg_reader(ArgType::Turns, [](const json& v) -> std::expected<std::any, std::string> {
    auto t = turns_from_json(v);
    if (!t) return std::unexpected(t.error());
    return std::any(std::move(*t));
  });
  register_handler("ai_settings", ai_settings, RunOn::Blocking);
  register_handler("ai_set", ai_set, RunOn::Blocking);
  register_handler("ai_set_key", ai_set_key, RunOn::Blocking);
  register_handler("ai_explain", ai_explain, RunOn::Blocking);
  register_handler("ai_test", ai_test, RunOn::Blocking);
  register_handler("ai_followup", ai_followup, RunOn::Blocking);
}

}  // namespace kv
