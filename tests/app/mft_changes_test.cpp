// The change journal of a real NTFS image through the command, after a file-table scan of its
// mount and after a walk of it.
#include <gtest/gtest.h>

#include "app/harness.h"
#include "app/state.h"
#include "core/frame/i18n.h"
#include "core/scan/mft.h"
#include "core/scan/usn.h"
#include "core/scan/walk.h"
#include "support/tree_builder.h"
#include "unit/scan/mft_image_fixture.h"

namespace {

using kvtest::call;

#ifdef KV_USN_WRITER
TEST(MftRecentChanges, RowsAfterATableScanNeedMftAfterAWalk) {
  KV_NEED_JOURNAL_TOOLS();
  mfttest::JournalImage j;
  ASSERT_TRUE(j.make(true));
  mfttest::Mount m(j.img);
  ASSERT_TRUE(m.ok());
  // Sets the journal rights by hand for this test; the nullopt at the end withdraws the value.
  kv::set_journal_rights(true);
  kv::AppState app;

  auto scanned = kv::mft_scan(m.path(), 2, 8, nullptr);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  auto st = kvtest::install_index(app, std::move(scanned->tree));
  // install_index is handed only the tree, so the root is set here to the mount that was scanned.
  st->root = m.path();
  auto r = call(app, "recent_changes");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value["rows"].size(), 2u);
  EXPECT_EQ(r.value["rows"][0]["name"], "big.bin");
  // The file was created and then written, and one row joins both reasons with the separator.
  EXPECT_EQ(r.value["rows"][0]["what"], kv::translate("usn.r.create") +
                                            kv::translate("filter.typeSep") +
                                            kv::translate("usn.r.data"));
  EXPECT_EQ(r.value["rows"][1]["name"], "report.txt");
  // The counts are kept apart from the rows: four records give two rows, yet a deletion is counted
  // too.
  EXPECT_EQ(r.value["created"], 2);
  EXPECT_EQ(r.value["deleted"], 1);
  EXPECT_EQ(r.value["records"], 4);

  // The second index covers the same mount, so only the way it was built can cause the refusal
  // below.
  auto walked = kv::new_scan_state(m.path());
  ASSERT_TRUE(walked.has_value());
  kv::walk_tree(*walked, kv::WalkOptions{});
  auto wst = kvtest::install_index(app, std::move((*walked)->tree));
  wst->root = m.path();
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("usn.needMft"));
  kv::set_journal_rights(std::nullopt);
}
#endif

}  // namespace
