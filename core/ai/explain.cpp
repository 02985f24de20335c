/*
 * Carries an explain request from the index tree to the answer cache. prepare_explain copies what
 * the prompt needs out of the tree, explain_job works on those copies alone, asking the source up
 * to twice and matching the replies to the asked paths, and store_answers puts the result into the
 * shared cache and returns the clicked folder's text. Since the middle step touches neither tree
 * nor cache, the slow provider call needs the lock of neither. The asked path is the key
 * throughout: it ties an answer to its facts and to its cache entry.
 */
#include "core/ai/explain.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/ai/answer_json.h"
#include "core/ai/prompts.h"
#include "core/ai/requests.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/os/path_style.h"
#include "core/views/analysis.h"

namespace kv::ai {
namespace {

constexpr size_t kMaxSiblings = 9;
constexpr size_t kMaxTypes = 6;
constexpr size_t kMaxSubfolders = 8;
constexpr size_t kMaxAnswerField = 600;

// Children occupy consecutive node ids from first_child, so the walk counts instead of following
// links. Equal sizes keep their tree order. Passing kNoNode as skip leaves no folder out.
std::vector<NodeId> folders_by_size(const Tree& t, NodeId parent, NodeId skip) {
  std::vector<NodeId> out;
  const Node& p = t.node(parent);
  if (p.first_child == kNoNode) return out;
  for (uint32_t j = 0; j < p.child_count; ++j) {
    NodeId c = p.first_child + j;
    const Node& n = t.node(c);
    if (c != skip && n.is_dir() && n.is_live()) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](NodeId a, NodeId b) { return t.node(a).size > t.node(b).size; });
  return out;
}

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// Asked and answered paths are one folder when they are the same bytes; where names ignore
// case, ASCII letters may differ in case.
bool same_path(std::string_view a, std::string_view b) {
  if (!kNativeStyle.fold_case) return a == b;
  // Folding ASCII keeps the byte count, so unequal lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string seconds_text(std::chrono::steady_clock::duration d) {
  char buf[32];
  // to_chars ignores the process locale, so the log keeps its decimal point.
  auto r = std::to_chars(buf, buf + sizeof buf, std::chrono::duration<double>(d).count(),
                         std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

bool in_other_home(std::string_view path, const std::vector<std::string>& homes) {
  // The byte after the prefix must end the path or be a slash: home /home/a covers /home/a and
  // /home/a/x, but not /home/ab, where that byte is b. Homes are therefore expected without a
  // trailing slash.
  for (const auto& h : homes)
    if (path.size() >= h.size() && path.compare(0, h.size(), h) == 0 &&
        (path.size() == h.size() || path[h.size()] == '/'))
      return true;
  return false;
}

FolderFacts folder_facts(const Tree& t, NodeId id, const std::vector<std::string>& homes) {
  FolderFacts f;
  const Node& n = t.node(id);
  f.path = full_path(t, id);
  f.size = n.size;
  f.files = n.files;
  f.folders = n.dirs;
  if (n.is_dir()) {
    std::vector<std::pair<std::string, uint64_t>> all;
    // Extensions from every category go into one list, so the largest are kept whatever category
    // they belong to.
    for (const auto& cat : type_breakdown(t, id))
      for (const auto& e : cat.exts) all.emplace_back(e.ext, e.size);
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (all.size() > kMaxTypes) all.resize(kMaxTypes);
    f.types = std::move(all);
    for (NodeId c : folders_by_size(t, id, kNoNode)) {
      if (f.subfolders.size() == kMaxSubfolders) break;
      if (in_other_home(full_path(t, c), homes)) continue;
      f.subfolders.push_back(node_name_text(t, c));
    }
  }
  return f;
}

json facts_to_json(const FolderFacts& f) {
  json j = json::object();
  j["path"] = f.path;
  j["sizeBytes"] = f.size;
  j["files"] = f.files;
  j["folders"] = f.folders;
  json types = json::array();
  for (const auto& [ext, bytes] : f.types) types.push_back(json::array({ext, bytes}));
  j["types"] = std::move(types);
  j["subfolders"] = f.subfolders;
  return j;
}

std::string pretty_json(const json& j) {
  // Text may hold bytes that are not UTF-8, on which the default handler would throw; replace
  // writes a substitute character instead.
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string build_explain_prompt(const std::vector<FolderFacts>& facts) {
  json list = json::array();
  for (const auto& f : facts) list.push_back(facts_to_json(f));
  return prompt_text("ai.p.first", {{"list", pretty_json(list)}});
}

std::expected<std::vector<Explanation>, std::string> parse_explain_answers(
    std::string_view text, const std::vector<std::string>& asked, AiProvider source) {
  auto v = parse_answer_json(trim_unicode_space(text));
  if (!v) return std::unexpected(translate("ai.e.json", {{"e", v.error()}}));
  if (!v->is_object()) return std::unexpected(translate("ai.e.format"));
  auto arr = v->find("answers");
  if (arr == v->end() || !arr->is_array()) return std::unexpected(translate("ai.e.format"));
  // The order is a contract: f[0] to f[5] follow it for both answer forms, and the array form has
  // nothing but position to tell the fields apart.
  static const char* kFields[] = {"path", "title", "purpose", "delete", "after", "risk"};
  std::vector<Explanation> out;
  for (const auto& el : *arr) {
    std::string f[6];
    bool ok = true;
    if (el.is_array()) {
      ok = el.size() == 6;
      for (size_t i = 0; ok && i < 6; ++i) {
        ok = el[i].is_string();
        if (ok) f[i] = el[i].get<std::string>();
      }
    } else if (el.is_object()) {
      for (size_t i = 0; ok && i < 6; ++i) {
        auto it = el.find(kFields[i]);
        ok = it != el.end() && it->is_string();
        if (ok) f[i] = it->get<std::string>();
      }
    } else {
      ok = false;
    }
    // One bad element costs only itself; a list of answers fails only when no element survives.
    if (!ok) continue;
    const std::string path = trimmed(f[0]);
    const std::string* match = nullptr;
    for (const auto& a : asked)
      if (same_path(path, a)) {
        match = &a;
        break;
      }
    if (!match) continue;
    bool fields_ok = true;
    // Risk, index 5, is left out because any value but "keep" falls back to Review. The length is
    // taken in bytes before trimming.
    for (size_t i = 1; i <= 4; ++i)
      if (blank(f[i]) || f[i].size() > kMaxAnswerField) fields_ok = false;
    if (!fields_ok) continue;
    Explanation e;
    e.source = std::string(provider_id(source));
    e.title = trimmed(f[1]);
    e.purpose = trimmed(f[2]);
    e.del = trimmed(f[3]);
    e.after = trimmed(f[4]);
    std::string risk;
    lower_ascii_into(trimmed(f[5]), risk);
    e.risk = risk == "keep" ? Level::Keep : Level::Review;
    // Keeps the asked spelling, not the reply's, because store_answers compares paths byte for
    // byte.
    e.matched = *match;
    e.inside = false;
    out.push_back(std::move(e));
  }
  if (out.empty()) return std::unexpected(translate("ai.e.none"));
  return out;
}

ProviderFn& provider_fn() {
  static ProviderFn fn = run_ai_provider;
  return fn;
}

std::expected<std::vector<Explanation>, std::string> explain_with_retry(
    AiProvider source, const std::string& prompt, const std::vector<std::string>& asked) {
  const std::string no_answer = translate("ai.noAnswerRetry");
  const std::string name(provider_display(source));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = provider_fn()(source, prompt, false);
    std::string msg;
    if (!r) {
      // Only the no-answer message earns a second try, and it is recognised by its translated
      // text; any other provider error is returned at once.
      if (r.error() != no_answer) return std::unexpected(r.error());
      msg = r.error();
    } else {
      auto parsed = parse_explain_answers(*r, asked, source);
      if (parsed) return parsed;
      msg = parsed.error();
    }
    log_line("ai", name + " first answer attempt " + std::to_string(attempt) + " failed: " + msg +
                       (attempt == 1 ? "; retry" : ""));
  }
  // After two failures the parse error is left in the log and the caller gets the general message.
  return std::unexpected(no_answer);
}

std::expected<std::vector<Explanation>, std::string> explain_job(
    AiProvider source, const std::vector<FolderFacts>& facts) {
  const std::string prompt = build_explain_prompt(facts);
  std::vector<std::string> asked;
  for (const auto& f : facts) asked.push_back(f.path);
  const auto start = std::chrono::steady_clock::now();
  auto r = explain_with_retry(source, prompt, asked);
  const std::string result = r ? std::to_string(r->size()) + " explanation(s)" : r.error();
  log_line("ai", std::string(provider_display(source)) + " answered " +
                     std::to_string(facts.size()) + " folder(s) in " +
                     seconds_text(std::chrono::steady_clock::now() - start) + " s: " + result);
  return r;
}

std::expected<ExplainAsk, std::string> prepare_explain(const Tree& t, NodeId id,
                                                       const std::function<bool(NodeId)>& explained,
                                                       const std::vector<std::string>& homes) {
  const std::string path = full_path(t, id);
  if (in_other_home(path, homes)) return std::unexpected(translate("ai.e.otherHome"));
  ExplainAsk ask;
  ask.facts.push_back(folder_facts(t, id, homes));
  // facts and cacheable grow together, so the same index must describe the same folder in both.
  ask.cacheable.push_back(is_valid_utf8(node_path_bytes(t, id)));
  const NodeId parent = t.node(id).parent;
  if (parent == kNoNode) return ask;
  CacheSlot& slot = cache_slot();
  // Held through the loop, since ai_cache_lookup reads the shared cache. The index lock is already
  // taken, so the order is index first, cache second.
  std::lock_guard lock(slot.mu);
  ExplainCache& cache = slot.get();
  size_t picked = 0;
  for (NodeId s : folders_by_size(t, parent, id)) {
    if (picked == kMaxSiblings) break;
    const std::string sp = full_path(t, s);
    if (in_other_home(sp, homes)) continue;
    if (explained(s) || ai_cache_lookup(cache, sp)) continue;
    ask.facts.push_back(folder_facts(t, s, homes));
    ask.cacheable.push_back(is_valid_utf8(node_path_bytes(t, s)));
    // Counted only here, so siblings that are excluded or already explained do not shorten the
    // list.
    ++picked;
  }
  return ask;
}

std::expected<Explanation, std::string> store_answers(const ExplainAsk& ask,
                                                      std::vector<Explanation> answers) {
  const std::string& clicked = ask.facts.front().path;
  std::optional<Explanation> direct;
  CacheSlot& slot = cache_slot();
  std::lock_guard lock(slot.mu);
  ExplainCache& cache = slot.get();
  bool stored = false;
  for (auto& e : answers) {
    size_t i = 0;
    while (i < ask.facts.size() && ask.facts[i].path != e.matched) ++i;
    // A clicked folder that may not be cached has its answer handed back directly; a sibling's in
    // that state is dropped. With two answers for one path, the later one wins.
    if (i < ask.facts.size() && ask.cacheable[i]) {
      cache.map[cache_key(e.matched)] = e;
      stored = true;
    } else if (e.matched == clicked) {
      direct = e;
    }
  }
  // One save covers all answers. A failed save is ignored, as the answers are still in the memory
  // cache.
  if (stored) (void)save_ai_cache(cache);
  if (direct) return *direct;
  // The lookup can also return an entry stored before this call, when the reply skipped the
  // clicked folder.
  if (ask.cacheable.front())
    if (const Explanation* e = ai_cache_lookup(cache, clicked)) return *e;
  return std::unexpected(translate("ai.noAnswer"));
}

// One type holds half the total: 536870912 of 1073741824 bytes.
FolderFacts test_facts() {
  FolderFacts f;
  f.path = prompt_text("ai.testPath");
  f.size = 1073741824;
  f.files = 1200;
  f.folders = 40;
  f.types = {{"tmp", 536870912}};
  return f;
}

}  // namespace kv::ai
