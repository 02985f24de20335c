// Identical folders: the same files at the same relative places with the same content, whatever
// the folders' own names. Structure signatures from the index find the candidates; digests of
// the files' content decide, each file over the sampled size confirmed by its full digest.
// Folders whose files are the same inodes pairwise are one folder seen twice, not copies.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/dupes/hashes.h"
#include "core/dupes/progress.h"
#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

struct FolderFile {
  std::string rel;   // names below the folder joined by the separator
  std::string path;  // exact bytes
  uint64_t size = 0;
  uint32_t mtime = 0;
  bool reparse = false;  // a link or special file: entered by what it is, never opened
};

struct CandidateFolder {
  NodeId id = 0;
  uint64_t size = 0;
  uint64_t files = 0;
  std::vector<FolderFile> list;
  std::vector<std::string> dirs;  // the folders below, as relative names
};
using StructureGroup = std::vector<CandidateFolder>;

struct ContentGroup {
  std::vector<NodeId> ids;
  uint64_t size = 0;
  uint64_t files = 0;
};

inline constexpr uint64_t kDupFolderMinSize = 1048576;

// Needs the index lock, for one pass over the node array and the file lists of the candidates:
// folders of the same shape are found by a 64-bit fingerprint of their names, sizes and kinds
// at every depth, which folder_content_groups confirms exactly before it reads a byte. Zone
// folders are never entered.
std::vector<StructureGroup> folder_structure_signatures(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        uint64_t min_size,
                                                        const PathStyle& style = kNativeStyle);

// Reads files without the index lock; stops between structure groups when cancelled.
std::vector<ContentGroup> folder_content_groups(std::vector<StructureGroup> groups,
                                                HashCache& cache, std::mutex& cache_mutex,
                                                JobProgress& progress);

// Needs the index lock: ids by path, repeats nested in other groups dropped, largest waste first.
std::vector<ContentGroup> dup_folder_groups(const Tree& tree, std::vector<ContentGroup> groups);

}  // namespace kv
