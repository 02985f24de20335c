// Duplicate files below one folder of the index: candidates grouped by size from the index alone,
// then a quick digest of every candidate, then a full digest of the larger files whose quick
// digests met. Names of one file (hard links) count once, and a copy counts as wasted only
// where deleting it frees space.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/dupes/hashes.h"
#include "core/dupes/progress.h"
#include "core/index/path_table.h"
#include "core/index/tree.h"

namespace kv {

// Same-size groups of two or more, largest size first; members in walk order.
using CandidateGroups = std::vector<std::vector<DupeCandidate>>;

struct DupeGroup {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> locked;  // members inside a zone, in member order
  std::vector<uint32_t> links;   // the link count of each member, as ids
  uint64_t size = 0;
  uint64_t wasted = 0;
};

// A file that may have a copy, as the index has it; its path is made later.
struct DupeSeed {
  uint64_t size = 0;
  NodeId id = 0;
  uint32_t mtime = 0;
};
using SeedGroups = std::vector<std::vector<DupeSeed>>;

// The search's part under the index lock, in two short steps: the files of the folder (one pass
// over the node array), then, once they are grouped by size without the lock, the names of the
// grouped ones. The caller has checked `id`. `exts` are lower case without a dot; empty means
// every file.
std::vector<DupeSeed> collect_dupe_seeds(const Tree& tree, NodeId id, uint64_t min_size,
                                         const std::vector<std::string>& exts);
// Same-size groups of two or more, largest size first; members in id order (candidates_of puts
// them in walk order). No lock.
SeedGroups group_seeds_by_size(std::vector<DupeSeed> seeds);
// Under the lock: the names of the grouped files that are still in the tree.
PathTable seed_paths(const Tree& tree, SeedGroups& groups);
// No lock: the groups with their paths, from the table made for them, members in the order of
// the index walk.
CandidateGroups candidates_of(const SeedGroups& groups, const PathTable& paths);
// All of it at once, the caller holding the lock.
CandidateGroups collect_dupe_candidates(const Tree& tree, NodeId id, uint64_t min_size,
                                        const std::vector<std::string>& exts);

// Runs both stages on the data-parallel pool, one worker per group; inserts the run's digests
// into `cache` at the end. Never fails: unreadable or changed files are left out.
std::vector<DupeGroup> find_duplicates(CandidateGroups candidates, HashCache& cache,
                                       JobProgress& progress);

// The bytes that deleting all but one of `links.size()` members frees: a member with further
// names outside frees nothing, and one copy stays.
uint64_t wasted_bytes(uint64_t size, const std::vector<uint32_t>& links);

struct SplitGroups {
  std::vector<DupeGroup> normal;
  std::vector<DupeGroup> programs;
};
// Zone bytes per node (0 outside every zone); an id beyond them counts as outside.
SplitGroups split_program_copies(std::vector<DupeGroup> groups, const std::vector<uint8_t>& zones);

}  // namespace kv
