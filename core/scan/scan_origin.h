// How the current index came about: a walk, a read of the drive's file table, or a saved index
// opened from its file. The application keeps one of these beside the index, and the progress
// thread reports it with every event.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/os/volumes.h"

namespace kv {

enum class ScanMode : uint8_t { Walk, Mft, Saved };
inline constexpr std::string_view kScanModeNames[] = {"walk", "mft", "saved"};
inline std::string_view scan_mode_name(ScanMode m) {
  return kScanModeNames[static_cast<size_t>(m)];
}

struct ScanOrigin {
  std::optional<uint64_t> scanned_at;  // the saved scan time of an opened index
  ScanMode mode = ScanMode::Walk;
  std::optional<os::MediaKind> storage;  // none for an opened index
  bool low_load = false;                 // walked with the network-scan limits
};

}  // namespace kv
