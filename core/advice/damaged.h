// The damaged-file check: pictures (PNG, JPEG, GIF, BMP, WebP) and ZIP archives (Office
// documents included) whose content is cut off, damaged, of another kind than their extension
// says, or whose archive index cannot be found. Only bounded byte walks and CRC-32 are used,
// never a decoder, so a hostile file costs at most one bounded read and yields a finding.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/advice/damaged_job.h"
#include "core/index/node_lists.h"

namespace kv {

// Reason keys: catalogue keys of why a file counts as damaged.
inline constexpr std::string_view kBrokenTruncated = "broken.truncated";
inline constexpr std::string_view kBrokenNotType = "broken.notType";
inline constexpr std::string_view kBrokenDamaged = "broken.damaged";
inline constexpr std::string_view kBrokenZipDir = "broken.zipDir";

using Reason = std::optional<std::string_view>;
using ByteView = std::span<const uint8_t>;

// Pictures are read whole, but only up to this size; larger ones are not examined.
inline constexpr uint64_t kPictureReadLimit = uint64_t{64} << 20;
// The end record of a ZIP lies in its last 65,535 comment bytes plus the record's 22.
inline constexpr uint64_t kZipTailLimit = 65557;

Reason check_png(ByteView b);
Reason check_jpeg(ByteView b);
Reason check_gif(ByteView b);
Reason check_bmp(ByteView b);
// Content of another known format (TIFF, icon, ISO media, SVG, XML, layered image, JPEG XL),
// which the check accepts as sound.
bool is_other_known_format(ByteView b);
// A whole picture file, its check chosen by content rather than by extension.
Reason check_picture(ByteView b);

// Reads up to `len` bytes at `offset`; the count read, or none on a failure.
using ReadAt = std::function<std::optional<size_t>(uint64_t offset, uint8_t* buf, size_t len)>;
// True when four bytes can be read at `offset` and they are the central-directory signature.
bool zip_central_dir_ok(const ReadAt& read, uint64_t length, uint64_t offset);
// The archive's index, found from the end of a file of `length` bytes.
Reason check_zip_index(const ReadAt& read, uint64_t length);

// One file: none when it is sound or could not be examined (not opened, not read, too big).
struct FileCheck {
  Reason reason;
  std::optional<uint64_t> length;  // the file's length, when it could be read
};
FileCheck check_file(const std::string& path, uint8_t kind);
Reason check_damaged_file(const std::string& path, uint8_t kind);

// Checks the targets on a pool of `workers` threads made for the run; `done` and `read_bytes`
// of the job grow as files are examined, and a set `cancel` stops the run before the next file.
std::vector<BrokenFinding> run_damage_check(const std::vector<DamagedCheckTarget>& targets,
                                            DamagedCheckJob& job, unsigned workers = 4);
// The body of the check's own thread: runs the check, logs it, stores the result with the
// index generation it belongs to, then clears `running`.
void run_damage_job(DamagedCheckJob& job, const std::vector<DamagedCheckTarget>& targets,
                    uint64_t generation);

}  // namespace kv
