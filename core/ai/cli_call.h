// The command-line AI tools (Claude Code, Codex) asked one prompt in a private work folder, read
// back as the compact JSON text of the answer object.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai/settings.h"

namespace kv::ai {

std::expected<std::string, std::string> call_ai_cli(AiProvider p, const std::string& tool,
                                                    const std::string& prompt, bool followup,
                                                    std::chrono::seconds limit);
// The translated "too old" text when a tool's complaint says it lacks an option we pass.
std::optional<std::string> classify_cli_error(AiProvider p, std::string_view text);
std::expected<std::string, std::string> ai_work_dir();

}  // namespace kv::ai
