/*
 * Routes one prompt to a web API or a command-line tool, and fails with a translated message
 * before any call when the key or the tool is absent.
 */
#include "core/ai/requests.h"

#include "core/ai/cli_call.h"
#include "core/ai/tools.h"
#include "core/ai/web_api.h"
#include "core/frame/i18n.h"

namespace kv::ai {

std::expected<std::string, std::string> run_ai_provider(AiProvider p, const std::string& prompt,
                                                        bool followup) {
  const std::string name(provider_display(p));
  if (is_web_api(p)) {
    Keys keys = load_ai_keys();
    // Bound by reference so that no second copy of the key is made here; keys clears its bytes on
    // return.
    std::optional<std::string>& key = p == AiProvider::Gemini ? keys.gemini : keys.claude;
    if (!key || key->empty()) return std::unexpected(translate("ai.noKey", {{"p", name}}));
    return call_ai_api(p, *key, api_base(p), prompt, followup, 90);
  }
  auto tool = find_ai_cli(p == AiProvider::ClaudeCode ? "claude" : "codex");
  if (!tool) return std::unexpected(translate("ai.notFound", {{"p", name}}));
  return call_ai_cli(p, *tool, prompt, followup, std::chrono::seconds(150));
}

}  // namespace kv::ai
