// Release versions: Semantic Versioning 2.0.0 with a leading "v" and surrounding white space
// allowed, build metadata cut off unread and every number held in 64 bits.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<Version> parse_version(std::string_view text);
bool valid_prerelease(const std::vector<std::string>& ids);
std::strong_ordering compare_versions(const Version& a, const Version& b);
// True only when both parse and a is later than b.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace kv::update
