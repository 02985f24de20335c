// The change journal read from $UsnJrnl of an image that our fixture tool wrote, against
// sleuthkit's usnjls, and matched to the nodes of a file-table scan.
#include <regex>
#include <sstream>

#include "app/after_scan.h"
#include "core/frame/i18n.h"
#include "core/os/ntfs_journal.h"
#include "core/scan/index_file.h"
#include "core/scan/mft.h"
#include "core/scan/scan_start.h"
#include "core/scan/scan_thread.h"
#include "core/scan/usn.h"
#include "unit/scan/mft_image_fixture.h"

namespace kv {
namespace {

using mfttest::JournalImage;
using mfttest::Mount;

// Two independent readers meet here: the raw image is queried and dumped with outside tools first,
// then the same image is mounted and read through its path. The record list taken from the mount
// is finally matched to a scanned tree.
TEST(MftJournal, RecordsEqualUsnjlsAndMatchTheFileTableTree) {
  KV_NEED_JOURNAL_TOOLS();
  JournalImage j;
  ASSERT_TRUE(j.make(true));

  auto opened = os::UsnJournal::open_device(j.img);
  ASSERT_TRUE(opened.has_value());
  // Taken before the mount and the scan. The saved header is compared with this next_usn at the
  // end, so the test also fails if either of them moves the journal's end.
  const os::UsnJournalData q = opened->query();
  EXPECT_EQ(q.journal_id, j.journal_id);
  EXPECT_EQ(q.first_usn, 8192);
  EXPECT_GT(q.next_usn, 8192 + 4096);

  // usnjls lists the version 2 records, as we keep them: reference, parent and name.
  std::smatch mt;
  // usnjls takes the journal file's inode number, which differs per image, so it is picked out of
  // ntfsinfo's dump.
  const std::string dump = scantest::run_capture({"ntfsinfo", "-F", "/$Extend/$UsnJrnl", j.img});
  ASSERT_TRUE(std::regex_search(dump, mt, std::regex("Dumping Inode ([0-9]+)"))) << dump;
  std::istringstream in(scantest::run_capture({"usnjls", "-f", "ntfs", j.img, mt[1].str()}));
  std::vector<std::string> theirs, ours;
  std::string line;
  // Captures reference, parent and name; the sequence numbers after the dashes and the two middle
  // columns are dropped. A row with 64-1, 5-5 and big.bin becomes "64 5 big.bin".
  const std::regex row("^([0-9]+)-[0-9]+\t([0-9]+)-[0-9]+\t[^\t]*\t[^\t]*\t(.*)$");
  while (std::getline(in, line))
    if (std::regex_match(line, mt, row))
      theirs.push_back(mt[1].str() + " " + mt[2].str() + " " + mt[3].str());
  Mount m(j.img);
  ASSERT_TRUE(m.ok());
  auto read = read_volume_journal(m.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  const std::vector<UsnRecord>& recs = **read;
  // An NTFS reference holds the record number in its low 48 bits and a sequence number above them.
  // The mask turns 0x0001000000000040 into 64, the form usnjls rows were reduced to.
  for (const UsnRecord& r : recs)
    ours.push_back(std::to_string(r.file_ref & 0xFFFFFFFFFFFFull) + " " +
                   std::to_string(r.parent_ref & 0xFFFFFFFFFFFFull) + " " + r.name);
  // Without a fixed count, two empty lists would compare equal and the test would pass on nothing.
  EXPECT_EQ(ours.size(), 6u);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(recs.front().usn, 8192);
  EXPECT_EQ(recs.back().name, "gone-ünï.txt");

  // The tree of a file-table scan carries the record numbers the journal names.
  auto prep = prepare_scan(ScanRequest{m.path(), false, {}, j.env.data(), false});
  ASSERT_TRUE(prep.has_value()) << prep.error();
  ASSERT_EQ(prep->origin.mode, ScanMode::Mft);
  // Called directly, so the tree is complete on return; after_scan, handed over in the job, writes
  // the index that is loaded below.
  scan_thread_main(
      ScanJob{prep->state, prep->options, 1, prep->origin.mode, prep->index_folder, after_scan});
  const int64_t cutoff = recent_changes_cutoff(filetime_now());
  // Run on the tree in memory and on the one loaded from disk, so the record numbers must survive
  // saving. Four records count but only two entries come back, since an entry needs a node in the
  // tree. A failed ASSERT leaves just this lambda.
  auto check = [&](const Tree& t) {
    const ChangeMatch c = match_changes_to_nodes(t, recs, cutoff);
    EXPECT_EQ(c.records, 4u);  // the folder and the old record count nowhere
    EXPECT_EQ(c.created, 2u);
    EXPECT_EQ(c.deleted, 1u);
    ASSERT_EQ(c.entries.size(), 2u);
    EXPECT_EQ(t.name_bytes(c.entries[0].first), "big.bin");
    EXPECT_EQ(usn_reason_label(c.entries[0].second),
              translate("usn.r.create") + translate("filter.typeSep") + translate("usn.r.data"));
    EXPECT_EQ(t.name_bytes(c.entries[1].first), "report.txt");
    EXPECT_EQ(usn_reason_label(c.entries[1].second), translate("usn.r.rename"));
  };
  check(prep->state->tree);
  auto saved = load_saved_index(prep->index_folder, m.path());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  check(saved->second);
  ASSERT_TRUE(saved->first.usn.has_value());
  EXPECT_EQ(saved->first.usn->first, j.journal_id);
  EXPECT_EQ(saved->first.usn->second, q.next_usn);
}

TEST(MftJournal, AVolumeWithoutAJournalCannotBeRead) {
  KV_NEED_JOURNAL_TOOLS();
  JournalImage j;
  ASSERT_TRUE(j.make(false));
  Mount m(j.img);
  ASSERT_TRUE(m.ok());
  auto read = read_volume_journal(m.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            translate("usn.cantRead", {{"drive", m.path()}, {"e", translate("usn.notActive")}}));
  // The scan's own query reports the same condition as an absent value, not as a message.
  EXPECT_FALSE(query_usn_journal_for_scan(m.path()).has_value());
}

}  // namespace
}  // namespace kv
