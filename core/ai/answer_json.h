// Reading what an AI source answered: the reply's JSON and the answer text inside it.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/ai/prompts.h"
#include "core/ai/settings.h"

namespace kv::ai {

// Deeper answers are refused before they are built.
inline constexpr int kAnswerDepthLimit = 64;

// Reads an answer or reply: fails on invalid text or nesting past the limit; an object that
// names a member twice is dropped from where it stands.
std::expected<sorted_json, std::string> parse_answer_json(std::string_view text);

// The text parts of a web API's reply, joined.
std::string answer_text_parts(const sorted_json& reply, AiProvider p);

}  // namespace kv::ai
