// One prompt to the chosen AI source, answered in a fixed schema and handed back as the compact
// JSON text of one object (members in ascending byte order).
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai/settings.h"
#include "core/ai/tools.h"
#include "core/frame/i18n.h"
#include "nlohmann/json.hpp"

namespace kv::ai {

// Members in ascending byte order, as every JSON text sent to a source is written.
using sorted_json = nlohmann::json;

// The most bytes of a web API's reply that are read.
inline constexpr uint64_t kApiReplyCap = uint64_t{4} << 20;
// Deeper answers are refused before they are built.
inline constexpr int kAnswerDepthLimit = 64;

sorted_json answer_schema(bool followup);
void strip_additional_properties(sorted_json& v);
// Reads an answer or reply: fails on invalid text or nesting past the limit; an object that
// names a member twice is dropped from where it stands.
std::expected<sorted_json, std::string> parse_answer_json(std::string_view text);

// The address the web APIs are reached at: KV_MARLHOFT_AI_BASE_URL when set, else the
// provider's public endpoint.
std::string api_base(AiProvider p);

std::expected<std::string, std::string> call_ai_api(AiProvider p, const std::string& key,
                                                    const std::string& base,
                                                    const std::string& prompt, bool followup,
                                                    long limit_s);
std::expected<std::string, std::string> call_ai_cli(AiProvider p, const std::string& tool,
                                                    const std::string& prompt, bool followup,
                                                    std::chrono::seconds limit);
std::optional<std::string> classify_cli_error(AiProvider p, std::string_view text);
std::string answer_text_parts(const sorted_json& parts, AiProvider p);
std::expected<std::string, std::string> ai_work_dir();

std::expected<std::string, std::string> run_ai_provider(AiProvider p, const std::string& prompt,
                                                        bool followup);

// The prompt language: the current one, English in place of the pseudo-language.
Language prompt_language();
// A catalogue text with "{name}" replaced whole (prompts are never cut like echoed input).
std::string prompt_text(std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& args = {});

}  // namespace kv::ai
