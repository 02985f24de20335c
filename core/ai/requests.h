// One prompt to the chosen AI source, answered in a fixed schema and handed back as the compact
// JSON text of one object (members in ascending byte order). The web APIs are reached through
// web_api.h, the command-line tools through cli_call.h.
#pragma once
#include <expected>
#include <string>

#include "core/ai/settings.h"

namespace kv::ai {

std::expected<std::string, std::string> run_ai_provider(AiProvider p, const std::string& prompt,
                                                        bool followup);

}  // namespace kv::ai
