/*
 * Reads a volume's NTFS change journal and turns it into a list of recently changed files.
 * volume_journal reads buffer after buffer from the oldest record, and parse_usn_records decodes
 * each one. match_changes_to_nodes then joins the records to a tree by file record number, with a
 * cut-off such as recent_changes_cutoff gives. An installed reader or a fixed rights answer takes
 * the place of the system's own; both sit behind one mutex.
 */
#include "core/scan/usn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/frame/i18n.h"
#include "core/os/error.h"
#include "core/os/ntfs_journal.h"
#include "core/os/sys.h"
#include "core/os/volumes.h"
#include "core/scan/mft.h"

namespace kv {
namespace {

// Bytes of a version 2 record before its name: the last fixed field, the name's offset, is two
// bytes at 58. A record at least this long can have all its fixed fields read without further
// bounds checks.
constexpr size_t kFixedPart = 60;
// An NTFS file reference holds the record number in its low 48 bits and a sequence number above
// them; records and nodes are matched on the number alone.
constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;
constexpr int64_t kFiletimePerSecond = 10'000'000;
constexpr int64_t kFiletimeTo1970 = 11'644'473'600LL * kFiletimePerSecond;

// Copies the bytes because a field may lie unaligned in the buffer. The caller makes sure that
// `at` plus the size of T lies within `b`.
template <class T>
T read_le(std::string_view b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Joins surrogate pairs and puts U+FFFD for a surrogate without its partner; the unit after it is
// still decoded by itself. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An
// odd last byte is ignored.
std::string utf16le_lossy(std::string_view bytes) {
  std::string out;
  const size_t units = bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = read_le<char16_t>(bytes, 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t lo = read_le<char16_t>(bytes, 2 * i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (lo - 0xDC00), out);
        ++i;
        continue;
      }
    }
    append_utf8(u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : char32_t(u), out);
  }
  return out;
}

// Guards the two overrides below. None of the three is ever destroyed, so a thread still running
// at process exit can use them.
std::mutex& reader_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<bool>& rights_override() {
  static auto* r = new std::optional<bool>;
  return *r;
}
std::function<JournalRead(const std::string&)>& reader_override() {
  static auto* f = new std::function<JournalRead(const std::string&)>;
  return *f;
}

constexpr size_t kJournalBuffer = 65536;

std::string journal_open_error(const std::string& root, const os::UsnOpenError& e) {
  const std::string drive = e.drive.empty() ? os::drive_root_of(root) : e.drive;
  switch (e.fault) {
    case os::UsnFault::NoSource:
      return translate("usn.cantRead", {{"drive", drive}, {"e", translate("usn.noJournal")}});
    case os::UsnFault::Open:
      return mft_open_error(drive, e.os);
    case os::UsnFault::NotNtfs:
      return translate("usn.cantRead", {{"drive", drive}, {"e", translate("usn.noJournal")}});
    case os::UsnFault::NoJournal:
      return translate("usn.cantRead", {{"drive", drive}, {"e", translate("usn.notActive")}});
  }
  return translate("usn.cantRead", {{"drive", drive}, {"e", translate("usn.noJournal")}});
}

// The whole journal from its oldest record, read as the file system's read query answers it.
JournalRead volume_journal(const std::string& root) {
  auto j = os::UsnJournal::open(root);
  if (!j) {
    // Only NTFS keeps a change journal: on any other file system there is nothing to read,
    // which is a fact about the drive, not a failure.
    const os::UsnFault f = j.error().fault;
    if (f == os::UsnFault::NotNtfs || f == os::UsnFault::NoSource) return std::nullopt;
    return std::unexpected(journal_open_error(root, j.error()));
  }
  std::vector<UsnRecord> out;
  int64_t next = j->query().first_usn;
  for (;;) {
    auto buf = j->read(next, kJournalBuffer);
    if (!buf) return std::unexpected(translate("usn.readFailed", {{"e", buf.error().text}}));
    // A buffer starts with the 8-byte position of the next read; with nothing after it, the end of
    // the journal is reached.
    if (buf->size() < 9) break;
    const int64_t after = read_le<int64_t>(
        std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size()), 0);
    std::vector<UsnRecord> recs = parse_usn_records(
        std::string_view(reinterpret_cast<const char*>(buf->data()) + 8, buf->size() - 8));
    out.insert(out.end(), std::make_move_iterator(recs.begin()),
               std::make_move_iterator(recs.end()));
    // A read that does not move on would repeat itself forever.
    if (after <= next) break;
    next = after;
  }
  return std::optional<std::vector<UsnRecord>>(std::move(out));
}

}  // namespace

std::vector<UsnRecord> parse_usn_records(std::string_view b) {
  std::vector<UsnRecord> out;
  size_t pos = 0;
  while (b.size() - pos >= kFixedPart) {
    const std::string_view rec = b.substr(pos);
    const uint32_t len = read_le<uint32_t>(rec, 0);
    // Also keeps the loop sound: a zero length would never advance, and one past the end would
    // make `b.size() - pos` wrap around.
    if (len < kFixedPart || len > rec.size()) break;
    if (read_le<uint16_t>(rec, 4) == 2) {
      UsnRecord r;
      r.file_ref = read_le<uint64_t>(rec, 8);
      r.parent_ref = read_le<uint64_t>(rec, 16);
      r.usn = read_le<int64_t>(rec, 24);
      r.timestamp = read_le<int64_t>(rec, 32);
      r.reason = read_le<uint32_t>(rec, 40);
      r.attributes = read_le<uint32_t>(rec, 52);
      const size_t name_len = read_le<uint16_t>(rec, 56);
      const size_t name_off = read_le<uint16_t>(rec, 58);
      // The name is cut at the end of its record: with a length of 80, a name offset of 60 and a
      // stated name length of 40, only 20 bytes are read.
      if (name_off < len)
        r.name = utf16le_lossy(rec.substr(name_off, std::min<size_t>(name_len, len - name_off)));
      out.push_back(std::move(r));
    }
    pos += len;
  }
  return out;
}

ChangeMatch match_changes_to_nodes(const Tree& tree, const std::vector<UsnRecord>& records,
                                   int64_t cutoff) {
  ChangeMatch m;
  // Matching needs one file reference per node; a tree without them gives an empty result with all
  // counts at 0.
  if (tree.file_refs.size() != tree.nodes.size()) return m;
  std::unordered_map<uint64_t, NodeId> by_record;
  by_record.reserve(tree.nodes.size());
  for (NodeId id = 0; id < tree.nodes.size(); ++id)
    if (tree.file_refs[id] != 0) by_record[tree.file_refs[id] & kRecordNumberMask] = id;
  std::unordered_map<NodeId, size_t> slot;
  for (const UsnRecord& r : records) {
    if (r.timestamp < cutoff || (r.attributes & kFileAttributeDirectory)) continue;
    ++m.records;
    if (r.reason & kUsnFileCreate) ++m.created;
    if (r.reason & kUsnFileDelete) {
      ++m.deleted;
      continue;
    }
    auto it = by_record.find(r.file_ref & kRecordNumberMask);
    if (it == by_record.end() || !tree.node(it->second).is_live()) continue;
    // `slot` remembers where a node's entry stands, so several records of one file share it:
    // reasons 0x100 and then 0x2 give one entry with 0x102, while `records` counts 2.
    auto [s, fresh] = slot.try_emplace(it->second, m.entries.size());
    if (fresh) m.entries.emplace_back(it->second, 0);
    m.entries[s->second].second |= r.reason;
  }
  // Stable, so files of equal size stay in the order in which the journal first named them.
  std::stable_sort(m.entries.begin(), m.entries.end(), [&](const auto& a, const auto& b) {
    return tree.node(a.first).size > tree.node(b.first).size;
  });
  return m;
}

// The three data bits share one label, as do the two rename bits. 0x2102 gives all three labels; a
// reason with none of these bits, such as a bare deletion, gives the last one.
std::string usn_reason_label(uint32_t reason) {
  std::string out;
  auto add = [&](const char* key) {
    if (!out.empty()) out += translate("filter.typeSep");
    out += translate(key);
  };
  if (reason & kUsnFileCreate) add("usn.r.create");
  if (reason & (kUsnDataOverwrite | kUsnDataExtend | kUsnDataTruncation)) add("usn.r.data");
  if (reason & (kUsnRenameOldName | kUsnRenameNewName)) add("usn.r.rename");
  if (out.empty()) add("usn.r.other");
  return out;
}

// At 100,000.5 seconds after 1970 the half second is dropped and 86,400 taken off, so the cut-off
// is 13,600 seconds after 1970. Within the first day, or before 1970, it is the start of 1970.
int64_t recent_changes_cutoff(int64_t now_filetime) {
  int64_t secs = (now_filetime - kFiletimeTo1970) / kFiletimePerSecond;
  if (now_filetime < kFiletimeTo1970) secs = 0;
  secs = std::max<int64_t>(0, secs - 86'400);
  return secs * kFiletimePerSecond + kFiletimeTo1970;
}

int64_t filetime_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return kFiletimeTo1970 + ns / 100;
}

std::optional<std::pair<uint64_t, int64_t>> query_usn_journal_for_scan(const std::string& root) {
  auto j = os::UsnJournal::open(root);
  if (!j) return std::nullopt;
  return std::pair{j->query().journal_id, j->query().next_usn};
}

JournalRead read_volume_journal(const std::string& root) {
  std::function<JournalRead(const std::string&)> f;
  {
    std::lock_guard g(reader_mutex());
    // Copied under the lock and called after it is released, so a long read holds up nobody and a
    // reader may itself call set_journal_reader.
    f = reader_override();
  }
  return f ? f(root) : volume_journal(root);
}

void set_journal_reader(std::function<JournalRead(const std::string& root)> reader) {
  std::lock_guard g(reader_mutex());
  reader_override() = std::move(reader);
}

bool journal_rights() {
  {
    std::lock_guard g(reader_mutex());
    if (rights_override()) return *rights_override();
  }
  return os::is_elevated();
}

void set_journal_rights(std::optional<bool> fixed) {
  std::lock_guard g(reader_mutex());
  rights_override() = fixed;
}

}  // namespace kv
