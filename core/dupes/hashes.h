// Content digests of files and the cache that keeps them between runs. The quick digest covers
// the size and at most the first and last 64 KiB; the full digest the whole content. A cached
// digest is used only while the file is the one it was made from: same device and inode, same
// size, same modification and change times. Paths are exact bytes.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/dupes/progress.h"
#include "core/os/error.h"
#include "core/os/file_stamp.h"

namespace kv {

using Digest = std::array<uint8_t, 32>;

// Files of at most this size are covered whole by their quick digest.
inline constexpr uint64_t kQuickWhole = 131072;
inline constexpr uint64_t kQuickPiece = 65536;

struct DupeCandidate {
  std::string path;   // exact bytes
  uint64_t size = 0;  // as the index records it
  uint32_t id = 0;
  uint32_t mtime = 0;
};

struct QuickHash {
  Digest digest{};
  os::FileStamp stamp;  // of the opened file: identity, links and the stamp the digest belongs to
};

// None when the file cannot be opened or read, is no longer a regular file, or no longer has
// the size the index gave (it changed since the scan, so the sampled bytes would not stand
// for it). Adds the content bytes read to read_bytes.
std::optional<QuickHash> quick_hash_file(const DupeCandidate& c, JobProgress& progress);

struct FullHash {
  Digest digest{};
  os::FileStamp stamp;
};
// Reads in 1 MiB blocks, adding each to read_bytes and done_bytes; none when cancelled or on
// an error.
std::optional<FullHash> full_hash_file(const DupeCandidate& c, JobProgress& progress);

Digest blake3_of(std::string_view bytes);

enum class HashKind : uint8_t { Quick = 0, Full = 1 };

struct HashKey {
  std::string path;
  HashKind kind = HashKind::Quick;
  bool operator==(const HashKey&) const = default;
};
struct HashKeyHash {
  size_t operator()(const HashKey& k) const noexcept;
};
struct HashEntry {
  os::FileStamp stamp;
  Digest digest{};
};
using HashCache = std::unordered_map<HashKey, HashEntry, HashKeyHash>;

std::string hash_cache_path();
// Never fails: a missing, damaged or foreign file gives an empty cache (damage is logged).
HashCache load_hash_cache(const std::string& path);
std::expected<void, os::OsError> save_hash_cache(const HashCache& cache, const std::string& path);
// The cached digest when the entry was made from the file as `now` describes it.
std::optional<Digest> hash_cache_lookup(const HashCache& cache, const std::string& path,
                                        HashKind kind, const os::FileStamp& now);
void hash_cache_insert(HashCache& cache, const std::string& path, HashKind kind,
                       const os::FileStamp& stamp, const Digest& digest);

// The quick digest through a cache that other threads fill at the same time; the mutex is
// never held while a file is read. The file is looked at once (no open) on a hit.
// `seen`, when given, receives the stamp of the file the digest belongs to.
std::optional<Digest> cached_quick_hash(const std::string& path, uint64_t size, HashCache& cache,
                                        std::mutex& mutex, JobProgress& progress,
                                        os::FileStamp* seen = nullptr);

// The full digest through the same kind of shared cache; `stamp` is the file as the caller
// saw it, and a file changed since gives none.
std::optional<Digest> cached_full_hash(const std::string& path, const os::FileStamp& stamp,
                                       HashCache& cache, std::mutex& mutex, JobProgress& progress);

}  // namespace kv
