// What the AI explanations keep: the chosen source, the user's API keys and the cache of answers,
// each with its file in the data folder and (settings, cache) a process-wide slot.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/advice/explain.h"
#include "core/os/error.h"

namespace kv::ai {

enum class AiProvider : uint8_t { ClaudeCode, Codex, Gemini, Claude };
inline constexpr AiProvider kAllProviders[] = {AiProvider::ClaudeCode, AiProvider::Codex,
                                               AiProvider::Gemini, AiProvider::Claude};

std::string_view provider_id(AiProvider p);       // "claude-code", "codex", "gemini", "claude"
std::string_view provider_display(AiProvider p);  // "Claude Code", "Codex", "Gemini", "Claude"
std::optional<AiProvider> provider_from_id(std::string_view id);
bool is_web_api(AiProvider p);

struct AiPrefs {
  bool enabled = false;
  std::optional<AiProvider> provider;
  bool on() const { return enabled && provider.has_value(); }
  bool operator==(const AiPrefs&) const = default;
};

std::string ai_prefs_path();
std::string ai_keys_path();
std::string ai_cache_path();

// The defaults when the file is missing or does not read; never writes.
AiPrefs load_ai_prefs();
AiPrefs prefs_from_text(std::string_view text);
std::string prefs_to_text(const AiPrefs& p);
std::expected<void, os::OsError> save_ai_prefs(const AiPrefs& p);

// The settings slot, filled from the file on first use.
struct PrefsSlot {
  std::mutex mu;
  AiPrefs prefs;
  bool loaded = false;
};
PrefsSlot& prefs_slot();
AiPrefs current_prefs();

// The user's keys; their bytes are cleared when the record goes away.
struct Keys {
  std::optional<std::string> gemini;
  std::optional<std::string> claude;
  Keys() = default;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  Keys(Keys&&) = default;
  Keys& operator=(Keys&&) = default;
  ~Keys();
};

// A key would end up in a request header: a line break or any other control character in it
// could add headers of its own.
bool key_is_clean(std::string_view key);

// Read and opened afresh at each call; no keys when the file is missing or opens to nothing.
Keys load_ai_keys();
// Fails with the translated-free reason text (the caller words "err.saveKey").
std::expected<void, std::string> save_ai_keys(const Keys& k);

// AI answers by path key, in ascending byte order of the keys.
struct ExplainCache {
  std::map<std::string, Explanation> map;
};

// The identity of a folder in the cache: the path itself where names are case-sensitive.
std::string cache_key(std::string_view path);
ExplainCache load_ai_cache();
ExplainCache cache_from_text(std::string_view text);
std::string cache_to_text(const ExplainCache& c);
std::expected<void, os::OsError> save_ai_cache(const ExplainCache& c);

struct CacheSlot {
  std::mutex mu;
  ExplainCache cache;
  bool loaded = false;
  // The caller holds mu.
  ExplainCache& get();
};
CacheSlot& cache_slot();
// With the slot's lock held.
const Explanation* ai_cache_lookup(ExplainCache& cache, std::string_view path);
// Reads the cache file now if it was not read yet, so that no later step reads it while the
// index is locked.
void prime_ai_cache();
// Takes the lock briefly and copies what it finds.
std::optional<Explanation> cached_answer(std::string_view path);

// Forgets the slots' contents so that the next use reads the files again (tests).
void reset_ai_slots();

}  // namespace kv::ai
