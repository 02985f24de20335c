// The user's preferred display language as a locale tag ("" when unknown).
#pragma once
#include <string>

namespace kv::os {
std::string ui_language_tag();
}
