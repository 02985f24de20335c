// Picture sequences (runs of numbered files of one folder, which look alike by nature and are
// reported apart) and the greedy grouping of the other pictures around the largest ones.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/dhash.h"
#include "core/media/sim_job.h"
#include "core/os/path_style.h"

namespace kv::media {

// The lower-cased name with each run of digits (single ".", ":", "-" or "_" between digits
// included) written as "#"; none for a name without digits.
std::optional<std::string> name_pattern(std::string_view name);

// A name that a camera or a phone gives its photos and screenshots ("IMG_2023…", "DSC01234",
// "PXL_…", "MVIMG_…", "Screenshot_…", or a date followed by a time): numbered, yet never the
// frames of one series.
bool is_camera_name(std::string_view name);

struct PictureSequence {
  std::string folder;  // the first member's folder, as stored
  std::string pattern;
  std::vector<size_t> members;  // indexes into the hashed list, in path order
  uint64_t bytes = 0;
};

struct Sequences {
  std::vector<PictureSequence> list;  // largest total first
  std::vector<uint8_t> in_sequence;   // one flag per hashed picture
};

// Five or more pictures of one folder and one pattern form a sequence; camera names never do.
Sequences frame_sequences(const std::vector<HashedImage>& items,
                          const PathStyle& style = kNativeStyle);

// Groups of positions 0..n-1, each pivot first and then the later free positions that pass
// `similar(pivot, q)`, in the order the groups were formed.
std::vector<std::vector<size_t>> greedy_similar_groups(
    size_t n, const std::function<bool(size_t p, size_t q)>& similar);

// Groups of the pictures outside sequences, as indexes into the list, largest total first.
std::vector<std::vector<size_t>> group_sim_images(const std::vector<HashedImage>& items,
                                                  const std::vector<uint8_t>& in_sequence,
                                                  uint32_t threshold);

// Both steps for one threshold, with the sequence summary the page lists.
SimGrouping group_pictures(const std::vector<HashedImage>& items, uint32_t threshold);

}  // namespace kv::media
