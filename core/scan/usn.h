// The NTFS change journal: its records as read, their matching to the nodes of a tree made from
// the file table, and the labels of what happened. The reading of the journal itself sits behind
// one replaceable call.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/tree.h"

namespace kv {

inline constexpr uint32_t kUsnDataOverwrite = 0x1;
inline constexpr uint32_t kUsnDataExtend = 0x2;
inline constexpr uint32_t kUsnDataTruncation = 0x4;
inline constexpr uint32_t kUsnFileCreate = 0x100;
inline constexpr uint32_t kUsnFileDelete = 0x200;
inline constexpr uint32_t kUsnRenameOldName = 0x1000;
inline constexpr uint32_t kUsnRenameNewName = 0x2000;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;

struct UsnRecord {
  std::string name;  // UTF-8, U+FFFD for unpaired surrogates
  uint64_t file_ref = 0;
  uint64_t parent_ref = 0;
  int64_t usn = 0;
  int64_t timestamp = 0;  // 100-nanosecond units since 1601 UTC
  uint32_t reason = 0;
  uint32_t attributes = 0;
};

// Version 2 records of one read buffer (without its leading 8-byte next position); other
// versions are skipped, and a length below the fixed part or past the end stops the parse.
std::vector<UsnRecord> parse_usn_records(std::string_view bytes);

struct ChangeMatch {
  std::vector<std::pair<NodeId, uint32_t>> entries;  // node, ORed reasons; largest first
  uint64_t created = 0;
  uint64_t deleted = 0;
  uint64_t records = 0;
};
// Records at or after the cut-off that are not folders are counted; those not deleting a file
// are mapped by file record number (the highest node id of hard links) to live nodes.
ChangeMatch match_changes_to_nodes(const Tree& tree, const std::vector<UsnRecord>& records,
                                   int64_t cutoff);

// "created", "content changed", "renamed or moved" in that order, or "changed".
std::string usn_reason_label(uint32_t reason);

// 24 hours before `now_filetime` (100-nanosecond units since 1601), cut to whole seconds and
// never before 1970.
int64_t recent_changes_cutoff(int64_t now_filetime);
int64_t filetime_now();

// The whole journal of the volume holding `root`, from its oldest record, or the translated
// failure. None when the volume keeps no change journal at all (it is not NTFS).
using JournalRead = std::expected<std::optional<std::vector<UsnRecord>>, std::string>;
JournalRead read_volume_journal(const std::string& root);
// Tests replace the reader; an empty function restores the volume's own.
void set_journal_reader(std::function<JournalRead(const std::string& root)> reader);

// The journal position (journal id, next usn) of the volume holding `root`, taken before a
// file-table scan; none when it cannot be read.
std::optional<std::pair<uint64_t, int64_t>> query_usn_journal_for_scan(const std::string& root);

// Whether the process may read a volume's journal (administrator rights); tests fix the answer,
// none restores the process's own.
bool journal_rights();
void set_journal_rights(std::optional<bool> fixed);

}  // namespace kv
