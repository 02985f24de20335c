/*
 * Decides from a file's bytes whether it is broken. check_file opens the file and hands it, by
 * kind, either to check_zip_index, which finds the archive's directory from the tail, or to
 * check_picture, which picks a format check by the leading bytes. run_damage_check spreads the
 * targets over threads that share the job's counters and cancel flag. run_damage_job wraps that
 * run for the background thread and drops findings the delete plan would block before it stores
 * the result.
 */
#include "core/advice/damaged.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "core/advice/row_lists.h"
#include "core/advice/small.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/os/fs.h"
#include "core/os/priority.h"

namespace kv {

namespace {

// Reads without a bounds check, as do the readers below; the caller must have made sure that the
// bytes are there.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
  // sign bit of an int.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

bool starts(ByteView b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}
bool at(ByteView b, size_t off, std::string_view magic) {
  return b.size() >= off + magic.size() &&
         std::memcmp(b.data() + off, magic.data(), magic.size()) == 0;
}

constexpr std::string_view kPngSig("\x89PNG\r\n\x1a\n", 8);

}  // namespace

// Walks the chunks (length, type, data, CRC) and stops at a valid IEND, so bytes after it are not
// looked at. Running out of data before IEND means the file is cut off.
Reason check_png(ByteView b) {
  if (!starts(b, kPngSig)) return kBrokenNotType;
  uint64_t off = 8;
  bool first = true;
  while (off + 8 <= b.size()) {
    // Held in 64 bits so that off + len + 12 cannot wrap for a length near 4 GiB.
    const uint64_t len = be32(b.data() + off);
    const uint8_t* type = b.data() + off + 4;
    if (first && std::memcmp(type, "IHDR", 4) != 0) return kBrokenNotType;
    first = false;
    if (off + len + 12 > b.size()) break;
    // The chunk's CRC covers its type and its data, not its length.
    const uLong crc = crc32(0L, type, static_cast<uInt>(len + 4));
    if (static_cast<uint32_t>(crc) != be32(b.data() + off + 8 + len)) return kBrokenDamaged;
    if (std::memcmp(type, "IEND", 4) == 0) return std::nullopt;
    // The 12 are the length, type and CRC fields: an IHDR at 8 with 13 data bytes leads to the
    // next chunk at 8 + 13 + 12 = 33.
    off += len + 12;
  }
  return kBrokenTruncated;
}

// Walks the marker segments after the two start bytes until the end marker 0xD9; no picture data
// is decoded.
Reason check_jpeg(ByteView b) {
  const size_t n = b.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return kBrokenNotType;
  size_t pos = 2;
  while (pos < n) {
    if (b[pos] != 0xFF) return kBrokenDamaged;
    while (pos < n && b[pos] == 0xFF) ++pos;
    if (pos >= n) return kBrokenTruncated;
    const uint8_t code = b[pos++];
    if (code == 0xD9) return std::nullopt;
    // These markers stand alone, with no length field after them.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (n - pos < 2) return kBrokenTruncated;
    const size_t len = be16(b.data() + pos);
    // The length counts its own two bytes, so less than 2 is impossible, and adding it to pos
    // lands just past the segment.
    if (len < 2 || len > n - pos) return kBrokenTruncated;
    pos += len;
    if (code == 0xDA) {
      // Entropy-coded data runs to the next marker that is neither stuffing nor a restart.
      size_t i = pos;
      while (i + 1 < n) {
        const uint8_t next = b[i + 1];
        if (b[i] == 0xFF && next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
        ++i;
      }
      if (i + 1 >= n) return kBrokenTruncated;
      // Resumes at the marker's 0xFF, so the outer loop also walks the further scans of a
      // progressive picture.
      pos = i;
    }
  }
  return kBrokenTruncated;
}

// Zero bytes after the trailer are taken as padding, so an ending of 3B 00 00 is complete. The
// signature holds no zeros, which keeps the backward search from running off the start.
Reason check_gif(ByteView b) {
  if (b.size() <= 12 || !(starts(b, "GIF87a") || starts(b, "GIF89a"))) return kBrokenNotType;
  size_t last = b.size();
  while (last > 0 && b[last - 1] == 0) --last;
  return b[last - 1] == 0x3B ? Reason() : Reason(kBrokenTruncated);
}

// A stated size of 0 is accepted as unknown, and extra bytes after the stated size are allowed.
// Only a stated size beyond the data, or pixels starting at or past its end, counts as cut off.
Reason check_bmp(ByteView b) {
  if (b.size() < 26 || !starts(b, "BM")) return kBrokenNotType;
  const uint64_t file_size = le32(b.data() + 2);
  const uint64_t pixels_at = le32(b.data() + 10);
  if ((file_size != 0 && file_size > b.size()) || pixels_at >= b.size()) return kBrokenTruncated;
  return std::nullopt;
}

bool is_other_known_format(ByteView b) {
  if (b.size() >= 4) {
    // Lengths are given because these signatures contain zero bytes, which would end a plain
    // literal early.
    if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)) ||
        starts(b, std::string_view("\0\0\1\0", 4)) || starts(b, "<svg") || starts(b, "8BPS"))
      return true;
  }
  if (starts(b, "<?xml")) return true;
  if (b.size() >= 12 && at(b, 4, "ftyp")) return true;
  return b.size() >= 2 && b[0] == 0xFF && b[1] == 0x0A;
}

// Dispatches on shorter signatures than some format checks demand: a file with the first four PNG
// bytes but a wrong fifth still goes to check_png, which reports it as not its type.
Reason check_picture(ByteView b) {
  if (starts(b, "\x89PNG")) return check_png(b);
  if (starts(b, "\xFF\xD8\xFF")) return check_jpeg(b);
  if (starts(b, "GIF8")) return check_gif(b);
  if (starts(b, "BM")) return check_bmp(b);
  if (b.size() >= 12 && starts(b, "RIFF") && at(b, 8, "WEBP")) {
    if (b.size() < 16) return kBrokenNotType;
    // The RIFF size leaves out the first 8 bytes: a field of 100 asks for a file of at least 108.
    const uint64_t want = uint64_t{le32(b.data() + 4)} + 8;
    return b.size() < want ? Reason(kBrokenTruncated) : Reason();
  }
  if (is_other_known_format(b)) return std::nullopt;
  // An empty file lands here too and counts as cut off, since all_of is true for an empty range.
  const bool zeros = std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
  return zeros ? kBrokenTruncated : kBrokenNotType;
}

namespace {

// Offsets past this cannot be positioned to.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

}  // namespace

bool zip_central_dir_ok(const ReadAt& read, uint64_t length, uint64_t offset) {
  if (offset > kMaxOffset) return false;
  uint8_t sig[4];
  auto got = read(offset, sig, 4);
  return got && *got == 4 && std::memcmp(sig, "PK\1\2", 4) == 0;
}

// Looks for the end record in the tail, takes the directory's place from it and checks the
// signature there. A tail that cannot be read gives no finding, since that says nothing about the
// content.
Reason check_zip_index(const ReadAt& read, uint64_t length) {
  if (length < 22) return kBrokenZipDir;
  const uint64_t tail_len = std::min(length, kZipTailLimit);
  const uint64_t tail_at = length - tail_len;
  std::vector<uint8_t> tail(tail_len);
  auto got = read(tail_at, tail.data(), tail.size());
  if (!got || *got != tail.size()) return std::nullopt;

  // The last end record wins; the latest place one can start is 22 bytes before the end.
  std::optional<size_t> found;
  // p is lowered before use: with a tail of exactly 22 bytes the loop starts at 1 and tests only
  // position 0.
  for (size_t p = tail.size() - 22 + 1; p-- > 0;) {
    if (std::memcmp(tail.data() + p, "PK\5\6", 4) == 0) {
      found = p;
      break;
    }
  }
  if (!found) return kBrokenZipDir;
  const size_t pos = *found;
  const uint64_t end_at = tail_at + pos;
  const uint16_t entries = le16(tail.data() + pos + 10);
  uint64_t dir_size = le32(tail.data() + pos + 12);
  uint64_t dir_at = le32(tail.data() + pos + 16);

  // These marker values mean that the real ones are in the ZIP64 record, reached through the
  // 20-byte locator just before the end record.
  if (entries == 0xFFFF || dir_at == 0xFFFFFFFFu) {
    if (pos < 20 || std::memcmp(tail.data() + pos - 20, "PK\6\7", 4) != 0) return kBrokenZipDir;
    const uint64_t record_at = le64(tail.data() + pos - 20 + 8);
    if (record_at > kMaxOffset) return std::nullopt;
    uint8_t rec[56];
    auto r = read(record_at, rec, sizeof rec);
    if (!r || *r != sizeof rec || std::memcmp(rec, "PK\6\6", 4) != 0) return kBrokenZipDir;
    dir_size = le64(rec + 40);
    dir_at = le64(rec + 48);
  }
  // An archive without entries has no directory signature to look for.
  if (entries == 0 && dir_size == 0) return std::nullopt;

  // Both sums are checked against overflow: the values come from the file.
  if (dir_at <= end_at && dir_size <= end_at - dir_at && zip_central_dir_ok(read, length, dir_at))
    return std::nullopt;
  // Offsets are off when data was put in front of the archive, so the directory is also tried
  // right before the end record: with that at 1000 and a size of 200, at 800.
  if (dir_size <= end_at && zip_central_dir_ok(read, length, end_at - dir_size))
    return std::nullopt;
  return kBrokenZipDir;
}

FileCheck check_file(const std::string& path, uint8_t kind) {
  FileCheck out;
  auto f = os::open_read(path);
  if (!f) {
    if (auto info = os::path_info(path); info && !info->is_dir) out.length = info->size;
    return out;
  }
  const uint64_t length = f->size();
  out.length = length;
  if (kind == static_cast<uint8_t>(CheckKind::Zip)) {
    const ReadAt read = [&](uint64_t off, uint8_t* buf, size_t len) -> std::optional<size_t> {
      auto n = f->read_at(off, buf, len);
      return n ? std::optional<size_t>(*n) : std::nullopt;
    };
    out.reason = check_zip_index(read, length);
  } else if (length <= kPictureReadLimit) {
    // One buffer per worker, reused from file to file.
    thread_local std::vector<uint8_t> buf;
    buf.resize(length);
    // Judges only the bytes actually read, so a short read is examined as a shorter file.
    if (auto n = f->read_at(0, buf.data(), buf.size()); n)
      out.reason = check_picture(ByteView(buf.data(), *n));
  }
  f->drop_cache();
  return out;
}

Reason check_damaged_file(const std::string& path, uint8_t kind) {
  return check_file(path, kind).reason;
}

// Workers claim targets through one atomic index and append to their own list, so findings need no
// lock. The lists are joined afterwards, so the result does not follow the order of targets. After
// a cancel, the findings made so far are still returned.
std::vector<BrokenFinding> run_damage_check(const std::vector<DamagedCheckTarget>& targets,
                                            DamagedCheckJob& job, unsigned workers) {
  workers = std::max(1u, workers);
  std::atomic<size_t> next{0};
  std::vector<std::vector<BrokenFinding>> found(workers);
  auto work = [&](unsigned w) {
    for (;;) {
      if (job.cancel.load()) return;
      const size_t i = next.fetch_add(1);
      if (i >= targets.size()) return;
      const DamagedCheckTarget& t = targets[i];
      FileCheck c = check_file(t.path, t.kind);
      if (c.length) {
        // An estimate from the length, not a measured count: a 1 GiB archive adds 65,557 bytes.
        const uint64_t cap =
            t.kind == static_cast<uint8_t>(CheckKind::Zip) ? kZipTailLimit : kPictureReadLimit;
        job.read_bytes.fetch_add(std::min(*c.length, cap));
      }
      job.done.fetch_add(1);
      if (c.reason) found[w].push_back(BrokenFinding{t.id, std::string(*c.reason)});
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      pool.emplace_back([&, w] {
        os::set_thread_name("broken-check");
        work(w);
      });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: the ones made, and this one, share the files
    }
  }
  // The calling thread is worker 0, so the files get checked even if no other thread could be
  // started.
  work(0);
  for (std::thread& th : pool) th.join();
  std::vector<BrokenFinding> out;
  for (auto& list : found)
    for (auto& f : list) out.push_back(std::move(f));
  return out;
}

void run_damage_job(DamagedCheckJob& job, const std::vector<DamagedCheckTarget>& targets,
                    uint64_t generation) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<BrokenFinding> found = run_damage_check(targets, job, 4);
  if (!found.empty()) {
    // The list offers its files for the basket, so what the delete plan would refuse is left
    // out here, once, rather than on every page of the list.
    std::unordered_map<NodeId, size_t> target_of;
    for (size_t i = 0; i < targets.size(); ++i) target_of.emplace(targets[i].id, i);
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (const BrokenFinding& f : found) {
      auto it = target_of.find(f.id);
      // An id without a target still gets an entry, an empty path, to keep paths in step with
      // found.
      paths.push_back(it == target_of.end() ? std::string() : lossy_utf8(targets[it->second].path));
    }
    const std::vector<bool> blocked = plan_would_block(paths, remove::system_protect_env());
    size_t k = 0;
    // k walks blocked alongside found, which relies on the predicate being applied once to each
    // finding, front to back.
    std::erase_if(found, [&](const BrokenFinding&) { return blocked[k++]; });
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char gb[32];
  std::snprintf(gb, sizeof gb, "%.2f", static_cast<double>(job.read_bytes.load()) / 1073741824.0);
  char msbuf[32];
  std::snprintf(msbuf, sizeof msbuf, "%.0f", ms);
  log_line("small", "checked " + std::to_string(job.done.load()) + " files, " +
                        std::to_string(found.size()) + " broken, read " + gb + " GB in " + msbuf +
                        " ms");
  // Comes last because it moves found away, while the log line above still needs its size.
  job.finish(DamagedCheckResult{std::move(found), generation, ms});
}

}  // namespace kv
