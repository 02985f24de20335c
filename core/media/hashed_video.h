// One video hashed by the similar-videos search: its figures from the index and the probe, and
// the hashes of its frames in time order.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::media {

// 512 bits of one frame.
using FrameHash = std::array<uint64_t, 8>;

struct HashedVideo {
  std::string path;  // exact bytes
  uint64_t size = 0;
  uint32_t id = 0;
  uint32_t mtime = 0;
  double duration = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<FrameHash> frames;
};

}  // namespace kv::media
