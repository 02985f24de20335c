// Follow-up questions about an explained item: one self-contained prompt per question, built
// from the item's facts, the verdict, its delete protection and the earlier exchanges.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/explain.h"

namespace kv::ai {

struct Turn {
  std::string question;
  std::string answer;
};

inline constexpr size_t kMaxQuestionChars = 500;
inline constexpr size_t kMaxEarlierTurns = 9;
inline constexpr size_t kMaxAnswerChars = 2000;

// An array of {"question","answer"} objects or two-string arrays; anything else fails.
std::expected<std::vector<Turn>, std::string> turns_from_json(const json& v);

std::expected<std::string, std::string> build_followup_prompt(
    const FolderFacts& facts, const Explanation& verdict, const std::optional<std::string>& blocked,
    const std::vector<Turn>& turns, std::string_view question);
std::expected<std::string, std::string> parse_followup_answer(std::string_view text);
std::expected<std::string, std::string> followup_with_retry(AiProvider source,
                                                            const std::string& prompt);

}  // namespace kv::ai
