/*
 * Computes BLAKE3 digests of files and keeps them in a hash map that is stored on disk as one
 * checksummed LZ4 block. The cached functions stamp a file, look for an entry made from the
 * unchanged file and hash it only on a miss. An entry stores the stamp of the file that was
 * opened, so a later change makes the comparison fail rather than return an old digest. Lookup and
 * insert take no lock themselves; the cached functions hold the mutex around them and release it
 * while reading.
 */
#include "core/dupes/hashes.h"

#include <blake3.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/frame/data_dir.h"
#include "core/frame/log.h"
#include "core/frame/record_file.h"
#include "core/os/fs.h"

namespace kv {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'H', 'C', 'A', 'C', 'H', 'E'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 16;   // magic, version, N
constexpr size_t kTrailer = 32;  // BLAKE3 of the record area
// A record area beyond this is no cache we wrote: refuse it before allocating.
constexpr uint64_t kMaxRecordArea = 512ull << 20;
// Bytes of a record apart from its path: length, kind, five stamp fields and the digest, 77 in
// all. A 20-byte path thus makes a record of 97 bytes.
constexpr size_t kRecordFixed = 4 + 1 + 8 + 8 + 8 + 8 + 8 + 32;

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
// Goes through memcpy because the fields follow paths of varying length and so have no alignment.
// It checks no bounds: the caller must know that sizeof(T) bytes remain. Numbers are in the
// machine's own byte order.
template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

HashCache refuse(const std::string& path, std::string_view why) {
  log_line("dupes", "hash cache " + path + " not used: " + std::string(why));
  return {};
}

}  // namespace

Digest blake3_of(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest d{};
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

std::optional<QuickHash> quick_hash_file(const DupeCandidate& c, JobProgress& progress) {
  auto f = os::open_stamped(c.path, false);
  if (!f || f->stamp.size != c.size) return std::nullopt;
  blake3_hasher h;
  blake3_hasher_init(&h);
  const uint64_t size_le = c.size;
  // The size goes in first, so files of different lengths feed different input even when their
  // sampled bytes agree.
  blake3_hasher_update(&h, &size_le, sizeof size_le);
  // Kept per thread, as the pieces of every candidate pass through it.
  thread_local std::vector<uint8_t> buf(kQuickPiece);
  auto first = f->file.read_at(0, buf.data(), buf.size());
  if (!first) return std::nullopt;
  blake3_hasher_update(&h, buf.data(), *first);
  uint64_t fed = *first;
  if (c.size > kQuickWhole || c.size > kQuickPiece) {
    // Up to 128 KiB the second piece starts where the first ended, so the file is covered whole:
    // 100000 bytes are read as 65536 and then 34464. Above that it is the last 64 KiB: for 200000
    // bytes it starts at 134464, and what lies between the pieces is not read.
    const uint64_t at = c.size > kQuickWhole ? c.size - kQuickPiece : *first;
    auto second = f->file.read_at(at, buf.data(), buf.size());
    if (!second) return std::nullopt;
    blake3_hasher_update(&h, buf.data(), *second);
    fed += *second;
  }
  QuickHash out;
  blake3_hasher_finalize(&h, out.digest.data(), out.digest.size());
  out.stamp = f->stamp;
  progress.read_bytes.fetch_add(fed);
  return out;
}

std::optional<FullHash> full_hash_file(const DupeCandidate& c, JobProgress& progress) {
  auto f = os::open_stamped(c.path, true);
  if (!f) return std::nullopt;
  blake3_hasher h;
  blake3_hasher_init(&h);
  if (progress.cancelled.load()) return std::nullopt;
  auto read = os::read_pieces(f->file, [&](std::string_view piece) {
    blake3_hasher_update(&h, piece.data(), piece.size());
    progress.read_bytes.fetch_add(piece.size());
    progress.done_bytes.fetch_add(piece.size());
    return !progress.cancelled.load();
  });
  if (!read || read->stopped) return std::nullopt;
  // A file written to while it was read has no digest of one content.
  auto after = os::stamp_of(c.path);
  // The byte count catches a read that ended early or ran past the stamped size, which equal
  // stamps alone would not show.
  if (!after || !os::unchanged(f->stamp, *after, os::kContentStamp) || read->bytes != f->stamp.size)
    return std::nullopt;
  FullHash out;
  blake3_hasher_finalize(&h, out.digest.data(), out.digest.size());
  out.stamp = f->stamp;
  return out;
}

size_t HashKeyHash::operator()(const HashKey& k) const noexcept {
  return std::hash<std::string_view>{}(k.path) * 31 + static_cast<size_t>(k.kind);
}

std::string hash_cache_path() { return data_dir() + "/hash-cache.bin"; }

HashCache load_hash_cache(const std::string& path) {
  const RecordBytes file = load_record(path);
  // No cache yet, or one that cannot be read: the files are only hashed again.
  if (file.state != RecordState::read) return {};
  const std::string& b = file.bytes;
  if (b.size() < kHeader + kTrailer) return refuse(path, "too short");
  if (std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) return refuse(path, "not a hash cache");
  if (get<uint32_t>(b.data() + 8) != kVersion) return refuse(path, "another version");
  const uint64_t n = get<uint32_t>(b.data() + 12);
  const size_t packed = b.size() - kHeader - kTrailer;
  // LZ4 cannot expand a block by more than 255 times.
  if (n > kMaxRecordArea || n > static_cast<uint64_t>(packed) * 255 + 16)
    return refuse(path, "record area too large");
  std::string area(n, '\0');
  const int got = LZ4_decompress_safe(b.data() + kHeader, area.data(), static_cast<int>(packed),
                                      static_cast<int>(n));
  // LZ4 returns a negative count for a malformed block; a result shorter than n would leave zero
  // bytes at the end of the area.
  if (got < 0 || static_cast<uint64_t>(got) != n) return refuse(path, "damaged block");
  const Digest sum = blake3_of(area);
  if (std::memcmp(sum.data(), b.data() + b.size() - kTrailer, kTrailer) != 0)
    return refuse(path, "checksum mismatch");
  HashCache cache;
  size_t at = 0;
  while (at < area.size()) {
    if (area.size() - at < 4) return refuse(path, "cut record");
    const uint32_t len = get<uint32_t>(area.data() + at);
    // What follows the length field must hold the path and the other 73 fixed bytes. The sum is
    // made in 64 bits, as a damaged length near the 32-bit limit could otherwise wrap and pass.
    if (area.size() - at - 4 < static_cast<uint64_t>(len) + kRecordFixed - 4)
      return refuse(path, "cut record");
    const char* p = area.data() + at + 4;
    HashKey key{std::string(p, len), static_cast<HashKind>(static_cast<uint8_t>(p[len]))};
    p += len + 1;
    HashEntry e;
    e.stamp.size = get<uint64_t>(p);
    e.stamp.mtime_ns = get<int64_t>(p + 8);
    e.stamp.ctime_ns = get<int64_t>(p + 16);
    e.stamp.dev = get<uint64_t>(p + 24);
    e.stamp.ino = get<uint64_t>(p + 32);
    e.stamp.regular = true;
    std::memcpy(e.digest.data(), p + 40, 32);
    // A record of another kind is passed over; its length is still known, so the walk goes on
    // behind it.
    if (key.kind == HashKind::Quick || key.kind == HashKind::Full)
      cache.insert_or_assign(std::move(key), e);
    at += kRecordFixed + len;
  }
  return cache;
}

std::expected<void, os::OsError> save_hash_cache(const HashCache& cache, const std::string& path) {
  std::string area;
  for (const auto& [k, e] : cache) {
    put<uint32_t>(area, static_cast<uint32_t>(k.path.size()));
    area += k.path;
    area.push_back(static_cast<char>(k.kind));
    put<uint64_t>(area, e.stamp.size);
    put<int64_t>(area, e.stamp.mtime_ns);
    put<int64_t>(area, e.stamp.ctime_ns);
    put<uint64_t>(area, e.stamp.dev);
    put<uint64_t>(area, e.stamp.ino);
    area.append(reinterpret_cast<const char*>(e.digest.data()), 32);
  }
  // This is the limit the loader applies. It also keeps the area below 2^31 bytes, so the casts to
  // int for LZ4 keep the value.
  if (area.size() > kMaxRecordArea) return std::unexpected(os::os_error(EFBIG));
  std::string out(kMagic, sizeof kMagic);
  put<uint32_t>(out, kVersion);
  put<uint32_t>(out, static_cast<uint32_t>(area.size()));
  const int bound = LZ4_compressBound(static_cast<int>(area.size()));
  const size_t head = out.size();
  out.resize(head + static_cast<size_t>(bound));
  const int packed =
      LZ4_compress_default(area.data(), out.data() + head, static_cast<int>(area.size()), bound);
  if (packed <= 0 && !area.empty()) return std::unexpected(os::os_error(EIO));
  out.resize(head + static_cast<size_t>(std::max(packed, 0)));
  // The checksum covers the area before compression, so the loader can check it only after
  // unpacking.
  const Digest sum = blake3_of(area);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return save_record(path, out);
}

std::optional<Digest> hash_cache_lookup(const HashCache& cache, const std::string& path,
                                        HashKind kind, const os::FileStamp& now) {
  auto it = cache.find(HashKey{path, kind});
  if (it == cache.end() || !os::unchanged(it->second.stamp, now, os::kContentStamp))
    return std::nullopt;
  return it->second.digest;
}

void hash_cache_insert(HashCache& cache, const std::string& path, HashKind kind,
                       const os::FileStamp& stamp, const Digest& digest) {
  cache.insert_or_assign(HashKey{path, kind}, HashEntry{stamp, digest});
}

std::optional<Digest> cached_quick_hash(const std::string& path, uint64_t size, HashCache& cache,
                                        std::mutex& mutex, JobProgress& progress,
                                        os::FileStamp* seen) {
  auto now = os::stamp_of(path);
  if (!now || !now->regular || now->size != size) return std::nullopt;
  {
    std::lock_guard lk(mutex);
    if (auto hit = hash_cache_lookup(cache, path, HashKind::Quick, *now)) {
      progress.cache_hits.fetch_add(1);
      if (seen) *seen = *now;
      return hit;
    }
  }
  // No lock is held here, so two threads that miss on one path may both hash it; the later insert
  // replaces the earlier.
  auto q = quick_hash_file(DupeCandidate{path, size, 0, 0}, progress);
  if (!q) return std::nullopt;
  if (seen) *seen = q->stamp;
  std::lock_guard lk(mutex);
  // The stamp is that of the opened file, not `now`, as the file may have changed between the two
  // looks.
  hash_cache_insert(cache, path, HashKind::Quick, q->stamp, q->digest);
  return q->digest;
}

std::optional<Digest> cached_full_hash(const std::string& path, const os::FileStamp& stamp,
                                       HashCache& cache, std::mutex& mutex, JobProgress& progress) {
  {
    std::lock_guard lk(mutex);
    if (auto hit = hash_cache_lookup(cache, path, HashKind::Full, stamp)) {
      progress.cache_hits.fetch_add(1);
      // A hit counts the whole size as done, as full_hash_file would have added it piece by piece.
      progress.done_bytes.fetch_add(stamp.size);
      return hit;
    }
  }
  auto f = full_hash_file(DupeCandidate{path, stamp.size, 0, 0}, progress);
  // The caller works with the file as `stamp` describes it, so a digest of newer content is
  // neither returned nor cached.
  if (!f || !os::unchanged(stamp, f->stamp, os::kContentStamp)) return std::nullopt;
  std::lock_guard lk(mutex);
  hash_cache_insert(cache, path, HashKind::Full, f->stamp, f->digest);
  return f->digest;
}

}  // namespace kv
