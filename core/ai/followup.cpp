/*
 * Turns a question about an explained item into one prompt, and the source's reply into plain
 * answer text. build_followup_prompt checks the question and the earlier turns, then puts the
 * facts, the verdict and the whole history into the prompt, so nothing is remembered here between
 * questions. followup_with_retry sends that prompt through the function provider_fn() returns,
 * passes the reply to parse_followup_answer and asks a second time when no usable answer came.
 * Failures come back as text in the unexpected side of each result.
 */
#include "core/ai/followup.h"

#include "core/ai/answer_json.h"
#include "core/ai/prompts.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/text_case.h"

namespace kv::ai {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
// once and the limits do not depend on the script.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// Trims the end only: the length runs from the start of s to the end of the fully trimmed view,
// which leaves leading space in place. A blank input gives an empty view that still points into s.
std::string_view rtrim(std::string_view s) {
  std::string_view t = trim_unicode_space(s);
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

std::expected<std::vector<Turn>, std::string> turns_from_json(const json& v) {
  if (!v.is_array()) return std::unexpected(std::string("expected a sequence of turns"));
  std::vector<Turn> out;
  for (const auto& e : v) {
    Turn t;
    if (e.is_array()) {
      if (e.size() != 2 || !e[0].is_string() || !e[1].is_string())
        return std::unexpected(std::string("a turn must be two strings"));
      t.question = e[0].get<std::string>();
      t.answer = e[1].get<std::string>();
    } else if (e.is_object()) {
      auto q = e.find("question");
      auto a = e.find("answer");
      if (q == e.end() || a == e.end())
        return std::unexpected(std::string("a turn needs question and answer"));
      if (!q->is_string() || !a->is_string())
        return std::unexpected(std::string("question and answer must be strings"));
      t.question = q->get<std::string>();
      t.answer = a->get<std::string>();
    } else {
      return std::unexpected(std::string("a turn must be an object"));
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::expected<std::string, std::string> build_followup_prompt(
    const FolderFacts& facts, const Explanation& verdict, const std::optional<std::string>& blocked,
    const std::vector<Turn>& turns, std::string_view question) {
  const std::string q = trimmed(question);
  if (q.empty()) return std::unexpected(translate("ai.e.empty"));
  // The limit applies to the trimmed question and is inclusive: 500 characters pass, 501 fail.
  if (char_count(q) > kMaxQuestionChars)
    return std::unexpected(translate("ai.e.long", {{"max", std::to_string(kMaxQuestionChars)}}));
  // Nine earlier turns still pass, so the tenth question about an item is the last one accepted.
  if (turns.size() > kMaxEarlierTurns) return std::unexpected(translate("fu.limit"));

  const char* level = verdict.risk == Level::Safe   ? "level.safe"
                      : verdict.risk == Level::Keep ? "level.keep"
                                                    : "risk.review";
  std::string v = prompt_text(
      "ai.p.verdict",
      {{"source", prompt_text(verdict.source == "rule" ? "ai.p.srcRule" : "ai.p.srcAi")},
       {"title", verdict.title},
       {"purpose", verdict.purpose},
       {"delete", verdict.del},
       {"after", verdict.after},
       {"level", prompt_text(level)}});
  if (!verdict.evidence.empty()) v += prompt_text("ai.p.evidence", {{"e", verdict.evidence}});
  if (blocked) v += prompt_text("ai.p.blocked", {{"r", *blocked}});
  std::string history;
  for (const auto& t : turns)
    history += prompt_text("ai.p.turn", {{"q", trimmed(t.question)}, {"a", trimmed(t.answer)}});
  if (turns.empty()) history = prompt_text("ai.p.none");
  // Either a block or a Keep verdict adds the strict passage; otherwise its place in the prompt is
  // filled with nothing.
  const bool strict = blocked.has_value() || verdict.risk == Level::Keep;
  return prompt_text("ai.p.follow", {{"strict", strict ? prompt_text("ai.p.strict") : ""},
                                     {"facts", pretty_json(facts_to_json(facts))},
                                     {"verdict", v},
                                     {"history", history},
                                     {"q", q}});
}

std::expected<std::string, std::string> parse_followup_answer(std::string_view text) {
  const std::string none = translate("ai.noAnswerRetry");
  auto v = parse_answer_json(trim_unicode_space(text));
  if (!v || !v->is_object()) return std::unexpected(none);
  auto it = v->find("answer");
  if (it == v->end() || !it->is_string()) return std::unexpected(none);
  std::string s = trimmed(it->get_ref<const std::string&>());
  // The opening fence goes together with the rest of its line, so a language tag after the
  // backticks is dropped too. A fence without a line break leaves an empty string, which ends
  // below as no answer.
  if (s.size() > 2 && s.compare(0, 3, "```") == 0) {
    size_t nl = s.find('\n', 3);
    s = nl == std::string::npos ? std::string() : s.substr(nl + 1);
  }
  // This view points into s, so the text without its closing fence is built as a new string before
  // it is assigned back.
  std::string_view end = rtrim(s);
  if (end.size() > 2 && end.substr(end.size() - 3) == "```")
    s = std::string(end.substr(0, end.size() - 3));
  s = trimmed(s);
  if (s.empty()) return std::unexpected(none);
  if (char_count(s) > kMaxAnswerChars) {
    // Stops at the first byte of character 2001, the one met when seen is already 2000, so the cut
    // never splits a multi-byte character. The ellipsis is added after the cut, making 2001
    // characters at most.
    size_t seen = 0, cut = 0;
    for (; cut < s.size(); ++cut)
      if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80 && seen++ == kMaxAnswerChars) break;
    s.resize(cut);
    s += "\xE2\x80\xA6";
  }
  return s;
}

std::expected<std::string, std::string> followup_with_retry(AiProvider source,
                                                            const std::string& prompt) {
  const std::string no_answer = translate("ai.noAnswerRetry");
  const std::string name(provider_display(source));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = provider_fn()(source, prompt, true);
    std::string msg;
    if (!r) {
      // Only the no-answer message earns a second attempt; any other provider error, such as a
      // missing key, is returned at once. Both texts come from the same catalogue key, which is
      // what makes the comparison work.
      if (r.error() != no_answer) return std::unexpected(r.error());
      msg = r.error();
    } else {
      auto a = parse_followup_answer(*r);
      if (a) return a;
      msg = a.error();
    }
    log_line("ai", name + " follow-up attempt " + std::to_string(attempt) + " failed: " + msg +
                       (attempt == 1 ? "; retry" : ""));
  }
  return std::unexpected(no_answer);
}

}  // namespace kv::ai
