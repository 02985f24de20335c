// The trash facts of one drive and its emptying, for the delete plan, the delete result and the
// page's offer to empty the trash.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv::remove {

struct BinInfo {
  uint64_t items = 0;
  uint64_t bytes = 0;
  std::optional<uint64_t> capacity;  // never known here: the trash has no size limit
  bool disabled = false;             // the drive has no usable trash and none can be made
};

// `root` is a drive's root form ("/", "/home/"). Never fails: a root that is no mount point
// gives the empty facts.
BinInfo recycle_bin_info_of(std::string_view root);
// The facts a delete plan shows, at once. A plan needs the count only against a size limit,
// and the trash has none: it takes the figures as last counted, and a count that is missing or
// out of date is started in the background for the next look.
BinInfo plan_bin_info_of(std::string_view root);
// Starts counting the trash of the drive in the background, so that the first plan of a
// session finds the figures ready. A count already running for that drive is not repeated.
void warm_bin_facts(std::string_view root);
// Empties the trash folders that serve the drive; the error is the translated
// "bin.emptyFailed".
std::expected<void, std::string> empty_recycle_bin(std::string_view root);

}  // namespace kv::remove
