// The catalogue objects compiled into the program (generated from core/frame/i18n/).
#pragma once
#include <string_view>

namespace kv {
// The language's catalogue object as JSON text ("" when there is none).
std::string_view catalogue_json(std::string_view code);
// The platform's overlay of changed and added keys for that language ("" when none).
std::string_view catalogue_overlay_json(std::string_view code);
}  // namespace kv
