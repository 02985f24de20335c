// Similar folders: pairs of folders below a start folder whose content is at least half the
// same, found first from the index (same names and sizes vote for their folders) and then
// checked by quick digests of the files paired by relative path. Zones are left out, and two
// names of one file share no space. The folder comparison sets two folders side by side.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dupes/hashes.h"
#include "core/dupes/progress.h"
#include "core/frame/job_slot.h"
#include "core/index/path_table.h"
#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

struct SimFolderParams {
  double ratio = 0.5;
  uint64_t min_shared = 10485760;
  uint64_t min_file = 4096;
  size_t max_name_group = 64;
  size_t candidate_limit = 200;
  size_t result_limit = 100;
};

struct FileRef {
  NodeId id = 0;
  uint64_t size = 0;
};
// Relative path (names joined by the separator; exact bytes on Linux) and the file, in the order
// of the paths, each path once.
using FolderFileList = std::vector<std::pair<std::string, FileRef>>;

struct FilePair {
  std::string path_a, path_b;  // exact bytes
  uint64_t size = 0;
  NodeId id_a = 0, id_b = 0;
  uint32_t mtime_a = 0, mtime_b = 0;
};
std::vector<FilePair> folder_file_pairs(const Tree& tree, NodeId a, NodeId b,
                                        const std::vector<uint8_t>& zones);

// What comparing two folders takes from the tree under the lock: the files below each (zones,
// links and removed items left out, in the order folder_file_map meets them) as ids, sizes,
// times and names. The maps, pairs and buckets are made from it once the lock is released.
struct FolderPairFiles {
  PathTable paths;  // entry 0: folder a, 1: folder b, then file k at k + 2
  std::vector<FileRef> files;
  std::vector<uint32_t> mtimes;
  size_t in_a = 0;  // files [0, in_a) lie below a, the rest below b
};
FolderPairFiles folder_pair_files(const Tree& tree, NodeId a, NodeId b,
                                  const std::vector<uint8_t>& zones);
// The zones of the two folders' subtrees only (one byte per node, as zones_of_subtree), which
// is all the comparison reads.
std::vector<uint8_t> zones_of_pair(const Tree& tree, NodeId a, NodeId b);
// The files of one side by relative path; where two paths fold onto one (Windows), the later
// file in the walk's order wins.
FolderFileList folder_file_list(const FolderPairFiles& files, bool of_b,
                                const PathStyle& style = kNativeStyle);
// Both sides' lists, made side by side.
struct FolderPairLists {
  FolderFileList a, b;
};
FolderPairLists folder_pair_lists(const FolderPairFiles& files);
std::vector<FilePair> folder_file_pairs(const FolderPairFiles& files);
std::vector<FilePair> folder_file_pairs(const FolderPairFiles& files, const FolderPairLists& lists);

struct ScoredFolderPair {
  uint64_t shared = 0;
  uint64_t union_bytes = 1;
  double similarity = 0;
  uint64_t a_bytes = 0, b_bytes = 0;
  NodeId a = 0, b = 0;
  // After the digests: the identities (device and inode) of each side's shared files, summed
  // as fingerprints, so that a folder made of hard links to another is known as that folder.
  uint64_t a_files = 0, b_files = 0;
};

// One of the pairs that set the same files side by side: a folder and its hard-linked twin each
// paired with one copy are one pair, not two. The one kept stands where the first of them stood
// and is the one whose paths come first (`path_of` gives a folder's path).
std::vector<ScoredFolderPair> drop_twin_pairs(std::vector<ScoredFolderPair> pairs,
                                              const std::function<std::string(NodeId)>& path_of);

std::vector<uint64_t> folder_sizes_without_zones(const Tree& tree, NodeId start,
                                                 const std::vector<uint8_t>& zones);

// What the candidate search needs of the tree, taken under the lock in one pass over the node
// array: every node's parent, every folder's name key and size without zones, and the files
// that vote. The votes are then counted without the lock.
struct FolderVotes {
  struct Voter {
    uint64_t key = 0;  // the name, ASCII case folded
    uint64_t size = 0;
    NodeId id = 0;
  };
  NodeId start = 0;
  std::vector<NodeId> parent;   // by id - start; kNoNode at the start
  std::vector<uint64_t> names;  // by id - start, folders only
  std::vector<uint64_t> sizes;  // by id - start, folders only
  std::vector<Voter> voters;
};
FolderVotes folder_votes(const Tree& tree, NodeId start, const std::vector<uint8_t>& zones,
                         const SimFolderParams& params = {});
std::vector<ScoredFolderPair> candidates_of_votes(const FolderVotes& votes,
                                                  const SimFolderParams& params = {});
std::vector<ScoredFolderPair> similar_folder_candidates(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        const SimFolderParams& params = {});

// The files of some folders with their names, taken under the lock; their relative paths and
// pairs are made from it without the lock.
struct FolderFiles {
  struct File {
    NodeId id = 0;
    uint64_t size = 0;
    uint32_t mtime = 0;
  };
  std::vector<NodeId> folders;
  std::vector<std::vector<File>> files;  // per folder
  PathTable paths;                       // each folder, then its files, folder by folder
  std::vector<size_t> first;             // the folder's own slot in `paths`
};
FolderFiles folder_files_of(const Tree& tree, std::vector<NodeId> folders,
                            const std::vector<uint8_t>& zones);
std::vector<FilePair> file_pairs_of(const FolderFiles& ff, NodeId a, NodeId b,
                                    const PathStyle& style = kNativeStyle);
// Drops a pair when another pair of the list holds an ancestor of each of its folders.
std::vector<ScoredFolderPair> drop_nested_pairs(const Tree& tree,
                                                std::vector<ScoredFolderPair> pairs);

struct Candidate {
  ScoredFolderPair pair;
  std::vector<FilePair> files;
};
// `run` collects the run's read bytes and cache hits; they are copied to `progress` after each
// file pair.
std::optional<ScoredFolderPair> compare_folder_pair(const Candidate& c, HashCache& cache,
                                                    std::mutex& cache_mutex, JobProgress& progress,
                                                    JobProgress& run, double ratio);

struct SimFolderPair {
  NodeId a = 0, b = 0;
  std::string a_path, b_path;
  double similarity = 0;
  uint64_t shared = 0, a_bytes = 0, b_bytes = 0;
};

struct SimJob : JobRecord<Timed<std::vector<SimFolderPair>>> {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  JobProgress progress;
  std::atomic<bool>& cancel = progress.cancelled;
  uint64_t generation = 0;
};

std::shared_ptr<SimJob> new_sim_folders_job(uint64_t generation);
void finish_sim_folders_job(SimJob& job, std::vector<SimFolderPair> pairs);

// How the job reaches the tree, given by the caller so this stays free of how the index is
// locked: `with_tree` runs `fn` under the index lock, for short reads; `with_copy` runs it on a
// copy of the tree taken in a short hold, for the passes over all of it.
struct TreeAccess {
  std::function<void(const std::function<void(const Tree&)>& fn)> with_tree;
  std::function<void(const std::function<void(const Tree&)>& fn)> with_copy;
  std::function<std::vector<uint8_t>(const Tree&)> zones;
};
void sim_folders_thread_main(std::shared_ptr<SimJob> job, TreeAccess access, NodeId start);
void start_sim_folders_thread(std::shared_ptr<SimJob> job, TreeAccess access, NodeId start);

// The folder comparison.
struct CompareBucket {
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::vector<std::pair<std::string, uint64_t>> top;  // at most 50, largest first
};
struct FolderCompare {
  CompareBucket only_a, only_b, differ, same;
};
using SameContent = std::function<bool(NodeId a, NodeId b)>;
FolderCompare compare_folders(const Tree& tree, NodeId a, NodeId b,
                              const std::vector<uint8_t>& zones, const SameContent& same);
FolderCompare compare_folders(const FolderPairFiles& files, const SameContent& same);
FolderCompare compare_folders(const FolderPairLists& lists, const SameContent& same);
// Whether two paired files hold the same bytes: quick digests first, and for files over the
// sampled size the full digests, so a change in the middle is not taken for the same file.
bool same_file_content(const FilePair& p, HashCache& cache, std::mutex& cache_mutex,
                       JobProgress& progress);

}  // namespace kv
