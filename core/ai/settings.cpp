/*
 * Reads and writes the three AI files in the data folder: settings, sealed API keys and cached
 * explanations. Text conversion is kept apart from file access, and input that does not parse
 * falls back to defaults, no keys or an empty cache. Settings and cache are each loaded once into
 * a process-wide slot under that slot's mutex, whereas keys are read anew each time and wiped
 * after use. The save functions write only the file, so a caller that saves must update the slot
 * as well.
 */
#include "core/ai/settings.h"

#include "core/frame/data_dir.h"
#include "core/frame/json_reader.h"
#include "core/frame/record_file.h"
#include "core/index/text_case.h"
#include "core/os/path_style.h"
#include "core/os/secrets.h"

namespace kv::ai {
namespace {

// Indexed by the numeric value of AiProvider, as is kNames: both must keep the order of the enum,
// and provider_from_id must cover each entry.
constexpr std::string_view kIds[] = {"claude-code", "codex", "gemini", "claude"};
constexpr std::string_view kNames[] = {"Claude Code", "Codex", "Gemini", "Claude"};

std::string in_data_dir(const char* name) { return data_dir() + "/" + name; }

// A provider member: null or absent is none; anything but a known string spoils the file.
bool read_provider(const json& v, std::optional<AiProvider>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = provider_from_id(v.get_ref<const std::string&>());
  return out.has_value();
}

}  // namespace

std::string_view provider_id(AiProvider p) { return kIds[static_cast<size_t>(p)]; }
std::string_view provider_display(AiProvider p) { return kNames[static_cast<size_t>(p)]; }
std::optional<AiProvider> provider_from_id(std::string_view id) {
  for (size_t i = 0; i < 4; ++i)
    if (kIds[i] == id) return static_cast<AiProvider>(i);
  return std::nullopt;
}
bool is_web_api(AiProvider p) { return p == AiProvider::Gemini || p == AiProvider::Claude; }

std::string ai_prefs_path() { return in_data_dir("ai-settings.json"); }
std::string ai_keys_path() { return in_data_dir("ai-keys.bin"); }
std::string ai_cache_path() { return in_data_dir("ai-explain-cache.json"); }

namespace {

// Accepts an object or the two-element array form, so [true,"codex"] reads like
// {"enabled":true,"provider":"codex"}. None means the text is not valid settings; save_ai_prefs
// needs that told apart from valid settings that happen to equal the defaults.
std::optional<AiPrefs> read_prefs(std::string_view text) {
  auto j = parse_json_unique_keys(text);
  if (!j) return std::nullopt;
  AiPrefs p;
  if (j->is_array()) {
    if (j->size() != 2 || !(*j)[0].is_boolean() || !read_provider((*j)[1], p.provider))
      return std::nullopt;
    p.enabled = (*j)[0].get<bool>();
    return p;
  }
  if (!j->is_object()) return std::nullopt;
  auto en = j->find("enabled");
  if (en == j->end() || !en->is_boolean()) return std::nullopt;
  p.enabled = en->get<bool>();
  if (auto pr = j->find("provider"); pr != j->end() && !read_provider(*pr, p.provider))
    return std::nullopt;
  return p;
}

}  // namespace

AiPrefs prefs_from_text(std::string_view text) { return read_prefs(text).value_or(AiPrefs{}); }

std::string prefs_to_text(const AiPrefs& p) {
  json j = json::object();
  j["enabled"] = p.enabled;
  // No provider is written as an explicit null, which read_provider accepts, so the settings
  // survive a round trip.
  j["provider"] = p.provider ? json(std::string(provider_id(*p.provider))) : json(nullptr);
  return dump_compact(j);
}

AiPrefs load_ai_prefs() {
  const RecordBytes file = load_record(ai_prefs_path());
  return file.state == RecordState::read ? prefs_from_text(file.bytes) : AiPrefs{};
}

std::expected<void, os::OsError> save_ai_prefs(const AiPrefs& p) {
  // Settings the user wrote that read as the defaults are kept beside the new file.
  return save_record(ai_prefs_path(), prefs_to_text(p),
                     [](std::string_view old) { return read_prefs(old).has_value(); });
}

PrefsSlot& prefs_slot() {
  static PrefsSlot s;
  return s;
}

AiPrefs current_prefs() {
  PrefsSlot& s = prefs_slot();
  // Held across the load as well, so that callers arriving together read the file once and none
  // sees a half-filled slot.
  std::lock_guard lock(s.mu);
  if (!s.loaded) {
    s.prefs = load_ai_prefs();
    s.loaded = true;
  }
  return s.prefs;
}

Keys::~Keys() {
  if (gemini) os::wipe_secret(*gemini);
  if (claude) os::wipe_secret(*claude);
}

bool key_is_clean(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return false;
  // C1 controls (U+0080 to U+009F) are two bytes in UTF-8: C2 80 to C2 9F.
  for (size_t i = 0; i + 1 < key.size(); ++i)
    if (static_cast<unsigned char>(key[i]) == 0xC2 &&
        static_cast<unsigned char>(key[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(key[i + 1]) <= 0x9F)
      return false;
  return true;
}

namespace {

// The keys of a sealed keys file into `out` (which holds none); false, and `out` still none,
// when it is not one.
bool open_keys(std::string blob, Keys& out) {
  std::optional<std::string> text = os::open_secret(blob);
  // The blob is this function's own copy and is cleared before the result is tested, so the
  // failing path clears it too. The opened text is treated the same way after parsing.
  os::wipe_secret(blob);
  if (!text) return false;
  auto j = parse_json_unique_keys(*text);
  os::wipe_secret(*text);
  if (!j || !j->is_object()) return false;
  for (auto [name, slot] : {std::pair{"gemini", &out.gemini}, std::pair{"claude", &out.claude}}) {
    auto it = j->find(name);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) {
      // A wrong type can turn up after the other slot was filled: with {"gemini":"a","claude":5}
      // the first key is already in out. Both are wiped and reset so that false always comes with
      // no keys.
      for (auto* held : {&out.gemini, &out.claude}) {
        if (*held) os::wipe_secret(**held);
        held->reset();
      }
      return false;
    }
    *slot = it->get<std::string>();
    // The parsed document holds its own copy of the key, which is cleared once the slot has one.
    os::wipe_secret(it->get_ref<std::string&>());
  }
  return true;
}

}  // namespace

Keys load_ai_keys() {
  Keys k;
  RecordBytes blob = load_record(ai_keys_path());
  if (blob.state == RecordState::read) (void)open_keys(std::move(blob.bytes), k);
  return k;
}

std::expected<void, std::string> save_ai_keys(const Keys& k) {
  json j = json::object();
  j["gemini"] = or_null(k.gemini);
  j["claude"] = or_null(k.claude);
  std::string text = dump_compact(j);
  // Must come after the dump, which needs the values. From here the plain keys remain only in
  // text, which is wiped right after sealing, whether or not sealing worked.
  for (auto& [name, v] : j.items())
    if (v.is_string()) os::wipe_secret(v.get_ref<std::string&>());
  auto blob = os::seal_secret(text);
  os::wipe_secret(text);
  if (!blob) return std::unexpected(blob.error());
  // A keys file that cannot be opened may still hold the other provider's key: it is kept.
  auto wrote = save_record(ai_keys_path(), *blob, [](std::string_view old) {
    Keys k;
    return open_keys(std::string(old), k);
  });
  if (!wrote) return std::unexpected(wrote.error().text);
  return {};
}

// Lookups and stored entries must both use this form. Where the native style folds case, two
// spellings of a path that differ only in case share one entry.
std::string cache_key(std::string_view path) {
  return kNativeStyle.fold_case ? lower_text(path) : std::string(path);
}

ExplainCache cache_from_text(std::string_view text) {
  // A repeated member is tolerated here and the last one wins, unlike in the settings and keys
  // files, whose parser demands unique keys.
  auto doc = read_json(text, JsonRules{.repeat = Repeat::keep_last});
  if (!doc) return {};
  const json& j = doc->value;
  if (!j.is_object()) return {};
  auto m = j.find("map");
  if (m == j.end() || !m->is_object()) return {};
  ExplainCache c;
  for (auto& [key, value] : m->items()) {
    auto e = explanation_from_json(value);
    // One unreadable entry discards the whole cache, not just itself.
    if (!e) return {};
    c.map[key] = std::move(*e);
  }
  return c;
}

std::string cache_to_text(const ExplainCache& c) {
  json map = json::object();
  for (const auto& [key, e] : c.map) map[key] = explanation_to_json(e);
  json j = json::object();
  j["map"] = std::move(map);
  // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw on it,
  // and a path or an answer may contain such bytes.
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

ExplainCache load_ai_cache() {
  const RecordBytes file = load_record(ai_cache_path());
  return file.state == RecordState::read ? cache_from_text(file.bytes) : ExplainCache{};
}

std::expected<void, os::OsError> save_ai_cache(const ExplainCache& c) {
  return save_record(ai_cache_path(), cache_to_text(c));
}

ExplainCache& CacheSlot::get() {
  if (!loaded) {
    cache = load_ai_cache();
    loaded = true;
  }
  return cache;
}

CacheSlot& cache_slot() {
  static CacheSlot s;
  return s;
}

// The result points into the map, so it may be used only while the slot's lock is held and the
// entry stays; cached_answer copies it for that reason.
const Explanation* ai_cache_lookup(ExplainCache& cache, std::string_view path) {
  auto it = cache.map.find(cache_key(path));
  return it == cache.map.end() ? nullptr : &it->second;
}

void prime_ai_cache() {
  CacheSlot& s = cache_slot();
  std::lock_guard lock(s.mu);
  s.get();
}

std::optional<Explanation> cached_answer(std::string_view path) {
  CacheSlot& s = cache_slot();
  std::lock_guard lock(s.mu);
  const Explanation* e = ai_cache_lookup(s.get(), path);
  return e ? std::optional<Explanation>(*e) : std::nullopt;
}

void reset_ai_slots() {
  {
    // The inner block releases the settings lock before the cache lock is taken, so the two are
    // never held together and no lock order arises between them.
    std::lock_guard lock(prefs_slot().mu);
    prefs_slot().prefs = {};
    prefs_slot().loaded = false;
  }
  std::lock_guard lock(cache_slot().mu);
  cache_slot().cache = {};
  cache_slot().loaded = false;
}

}  // namespace kv::ai
