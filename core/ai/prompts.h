// What is sent to an AI source besides the question: the prompt texts in the prompt language and
// the fixed schema its answer must follow.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame/i18n.h"
#include "nlohmann/json.hpp"

namespace kv::ai {

// Members in ascending byte order, as every JSON text sent to a source is written.
using sorted_json = nlohmann::json;

sorted_json answer_schema(bool followup);
void strip_additional_properties(sorted_json& v);

// The prompt language: the current one, English in place of the pseudo-language.
Language prompt_language();
// A catalogue text with "{name}" replaced whole (prompts are never cut like echoed input).
std::string prompt_text(std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& args = {});

}  // namespace kv::ai
