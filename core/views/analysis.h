// Breakdowns of the files below one node: age bands, categories with their extensions, and
// the largest files. The caller holds the index lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/index/tree.h"

namespace kv {

inline constexpr int kAgeBands = 5;
inline constexpr uint64_t kTopFilesMax = 500;
inline constexpr size_t kExtRowsMax = 30;

struct AgeRow {
  std::string label;
  uint64_t size = 0, files = 0;
};
struct ExtRow {
  std::string ext;
  uint64_t size = 0, files = 0;
};
struct CategoryRow {
  uint8_t cat = 0;
  uint64_t size = 0, files = 0;
  std::vector<ExtRow> exts;
};

// The band index 0..4 of a file modified at `mtime`, seen at `now`.
int age_band(uint32_t mtime, uint64_t now);
// Lower-case extension after the last dot (1 to 15 bytes), else empty.
std::string breakdown_extension(std::string_view name);

std::vector<AgeRow> age_breakdown(const Tree& tree, NodeId id, uint64_t now);
std::vector<CategoryRow> type_breakdown(const Tree& tree, NodeId id);
// Wanted band with its reference time, and wanted category.
std::vector<NodeId> top_files(const Tree& tree, NodeId id, uint64_t limit,
                              std::optional<std::pair<uint64_t, uint64_t>> age,
                              std::optional<uint64_t> cat);

}  // namespace kv
