// The change journal of an NTFS volume read from its $Extend\$UsnJrnl file: $Max gives the
// journal's identity and oldest position, the sparse $J stream holds the records. The answers
// have the layout of the file system's own journal queries, so the core parses them the same
// way on every platform.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/os/error.h"
#include "core/os/ntfs_format.h"
#include "core/os/ntfs_volume.h"

namespace kv::os {

struct UsnJournalData {
  uint64_t journal_id = 0;
  int64_t first_usn = 0;
  int64_t next_usn = 0;
};

enum class UsnFault : uint8_t {
  NoSource,   // the path is on no local NTFS mount
  Open,       // the source could not be opened (`os` holds why)
  NotNtfs,    // the source holds no NTFS volume, or its table cannot be found
  NoJournal,  // the volume keeps no journal
};
struct UsnOpenError {
  UsnFault fault = UsnFault::NoSource;
  OsError os;
  std::string drive;  // the mount point, when one was found
};

// $J's zero padding runs to the next boundary of this many bytes.
inline constexpr uint64_t kUsnPageBytes = 4096;

class UsnJournal {
 public:
  // The journal of the NTFS mount holding `path`.
  static std::expected<UsnJournal, UsnOpenError> open(const std::string& path);
  // The journal of a device or image file read directly.
  static std::expected<UsnJournal, UsnOpenError> open_device(const std::string& device);

  UsnJournalData query() const { return data_; }
  // Whole records from `start` on (never before the oldest one), behind the position to read
  // next: fewer than 9 bytes when the journal holds nothing further. Holes and zero padding are
  // skipped; at most `buffer_bytes` bytes are answered.
  std::expected<std::vector<uint8_t>, OsError> read(int64_t start, size_t buffer_bytes);

 private:
  RawVolume volume_;
  uint64_t cluster_ = 0;
  std::vector<ntfs::Extent> runs_;  // of $J
  uint64_t size_ = 0;               // $J's data size
  UsnJournalData data_;
};

}  // namespace kv::os
