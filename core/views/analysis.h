// Breakdowns of the files below one node: age bands, categories with their extensions, and
// the largest files, each in the measure the page shows (apparent size or space on disk). The
// caller holds the index lock; each is one pass over the node array.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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

// What a figure counts: the files' apparent bytes, or what they take on disk.
enum class Measure : uint8_t { Size, OnDisk };
inline uint64_t measured(const Node& n, Measure m) {
  return m == Measure::OnDisk ? n.alloc : n.size;
}

// The labels are translated; rows without labels come from the `_bare` form, whose labels the
// caller fills in after releasing the lock.
std::vector<AgeRow> age_breakdown(const Tree& tree, NodeId id, uint64_t now,
                                  Measure m = Measure::Size);
std::vector<AgeRow> age_breakdown_bare(const Tree& tree, NodeId id, uint64_t now, Measure m);
void label_age_rows(std::vector<AgeRow>& rows);

// Sums per category and extension id, taken under the lock; the rows with their extension
// texts are made from them after it.
struct TypeSums {
  struct Sum {
    uint64_t size = 0, files = 0;
  };
  std::vector<std::string> extensions;  // the tree's extension texts, by id
  std::vector<Sum> by_ext;              // [category * extensions.size() + extension id]
  Sum by_cat[10];
  // Files whose extension has no id (not ASCII, or the table was full): by category and text.
  std::vector<std::pair<uint8_t, std::string>> odd_exts;
  std::vector<Sum> odd_sums;
};
TypeSums type_sums(const Tree& tree, NodeId id, Measure m);
// The same sums fed file by file, for a walk taken in slices.
class TypeSumsCollector {
 public:
  TypeSumsCollector(const Tree& tree, Measure m);
  void add(const Tree& tree, NodeId id, const Node& file);
  TypeSums take();

 private:
  Measure m_;
  TypeSums t_;
  size_t width_ = 0;
  // Keyed by the text, looked up through a reused buffer: most such names share a few texts.
  std::unordered_map<std::string, TypeSums::Sum> odd_map_[10];
  std::string key_;
};
std::vector<CategoryRow> type_rows(TypeSums sums);
std::vector<CategoryRow> type_breakdown(const Tree& tree, NodeId id, Measure m = Measure::Size);

// Wanted band with its reference time, and wanted category; largest first in the measure.
std::vector<NodeId> top_files(const Tree& tree, NodeId id, uint64_t limit,
                              std::optional<std::pair<uint64_t, uint64_t>> age,
                              std::optional<uint64_t> cat, Measure m = Measure::Size);

}  // namespace kv
