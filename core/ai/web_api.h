// The web APIs of the AI sources: one HTTPS call carrying the prompt and the key, read back as
// the compact JSON text of the answer object.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/ai/settings.h"

namespace kv::ai {

// The most bytes of a web API's reply that are read.
inline constexpr uint64_t kApiReplyCap = uint64_t{4} << 20;

// The address the web APIs are reached at: KV_MARLHOFT_AI_BASE_URL when set, else the
// provider's public endpoint.
std::string api_base(AiProvider p);

std::expected<std::string, std::string> call_ai_api(AiProvider p, const std::string& key,
                                                    const std::string& base,
                                                    const std::string& prompt, bool followup,
                                                    long limit_s);

}  // namespace kv::ai
