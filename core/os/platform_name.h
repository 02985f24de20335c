// Which platform the build is for, where built-in data comes in one variant per platform.
#pragma once
#include <string_view>

namespace kv::os {

#ifdef _WIN32
inline constexpr std::string_view kPlatformName = "windows";
#else
inline constexpr std::string_view kPlatformName = "linux";
#endif

}  // namespace kv::os
