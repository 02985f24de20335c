#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app/harness.h"
#include "app/state.h"
#include "core/frame/i18n.h"
#include "core/scan/compare.h"
#include "core/scan/usn.h"
#include "core/views/trend.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace {

using kvtest::call;

std::vector<std::string> keys_of(const kv::json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(ChangesCommands, ScanChangesAnswersOnlyForTheCurrentScan) {
  kvtest::TempEnv env;
  kv::changes_slot().reset();
  kv::AppState app;
  EXPECT_EQ(call(app, "scan_changes").error, kv::translate("err.notScanned"));
  kvtest::install_index(app, kvtest::TreeBuilder("/data").file("a", 1).build());  // id 1
  const kv::json none = {{"state", "none"}, {"prevAt", nullptr}, {"prevBytes", nullptr}};
  EXPECT_EQ(call(app, "scan_changes").value, none);

  kv::changes_slot().set_computing(1);
  EXPECT_EQ(call(app, "scan_changes").value["state"], "computing");

  kv::ScanDiff d;
  d.old_total = 10;
  d.new_total = 4;
  d.delta = -6;
  d.removed.push_back({"/data/x", std::nullopt, 6, 0, -6, false, kv::kDiffRemoved});
  d.added.push_back({"/data/a", 1, 0, 1, 1, false, kv::kDiffAdded});
  d.removed_files = 3;
  kv::changes_slot().set_ready(1, 1700000000, 10, d);
  auto r = call(app, "scan_changes");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(keys_of(r.value),
            (std::vector<std::string>{"state", "prevAt", "prevBytes", "oldTotal", "newTotal",
                                      "delta", "folders", "added", "removed", "resized",
                                      "addedFiles", "removedFiles", "resizedFiles"}));
  EXPECT_EQ(r.value["prevAt"], 1700000000);
  EXPECT_EQ(r.value["delta"], -6);
  EXPECT_EQ(r.value["removed"][0].dump(),
            R"({"path":"/data/x","id":null,"old":6,"new":0,"delta":-6,"isDir":false,"kind":2})");
  EXPECT_EQ(r.value["added"][0]["id"], 1);
  EXPECT_EQ(r.value["removedFiles"], 3);

  // An opened index or a scan that has not reached its comparison gets "none".
  kvtest::install_index(app, kvtest::TreeBuilder("/data").build());  // id 2
  EXPECT_EQ(call(app, "scan_changes").value, none);
  kv::changes_slot().reset();
}

TEST(ChangesCommands, TrendOfTheCurrentRoot) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "trend").error, kv::translate("err.notScanned"));
  kvtest::install_index(app, kvtest::TreeBuilder("/data").file("a", 1).build());
  EXPECT_EQ(call(app, "trend").value.dump(),
            R"({"snaps":[],"series":[[")" + kv::translate("trend.all") + R"(",[]]]})");

  kv::ScanHistory h;
  h.snaps.push_back({"/data/", 20, 300, 3, {{"docs", 200}, {"Pics", 100}}});
  h.snaps.push_back({"/elsewhere", 15, 1, 1, {}});
  h.snaps.push_back({"/data", 10, 100, 1, {{"pics", 60}}});
  ASSERT_TRUE(kv::save_scan_history(h, kv::scan_history_path(env.path("kvdata"))));
  auto r = call(app, "trend");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["snaps"].dump(),
            R"([{"root":"/data","at":10,"size":100,"files":1,"top":[["pics",60]]},)"
            R"({"root":"/data/","at":20,"size":300,"files":3,"top":[["docs",200],["Pics",100]]}])");
  EXPECT_EQ(r.value["series"].dump(), R"([[")" + kv::translate("trend.all") +
                                          R"(",[100,300]],["docs",[0,200]],["Pics",[60,100]]])");
}

TEST(ChangesCommands, RecentChangesAnswersEveryCaseButAJournalRead) {
  kvtest::TempEnv env;
  kv::AppState app;
  kv::set_journal_rights(false);
  // Without the rights nothing else is looked at, not even whether anything was scanned.
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("usn.needAdmin"));
  kv::set_journal_rights(true);
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("err.notScanned"));

  auto st = kvtest::install_index(app, kvtest::TreeBuilder(env.root()).file("f", 10).build());
  st->root = env.root();
  auto plain = call(app, "recent_changes");
  ASSERT_FALSE(plain.ok);
  EXPECT_NE(plain.error.find(kv::translate("usn.noJournal")), std::string::npos) << plain.error;
  EXPECT_EQ(plain.error.find("usn."), std::string::npos) << plain.error;

  // A volume with a journal: a folder walk's tree is refused only after the journal was read.
  std::atomic<int> reads{0};
  std::vector<kv::UsnRecord> recs(2);
  recs[0].file_ref = 7;
  recs[0].timestamp = kv::filetime_now();
  recs[0].reason = kv::kUsnFileCreate | kv::kUsnDataExtend;
  recs[1].file_ref = 8;
  recs[1].timestamp = kv::filetime_now();
  recs[1].reason = kv::kUsnFileDelete;
  kv::set_journal_reader([&](const std::string& root) -> kv::JournalRead {
    ++reads;
    EXPECT_EQ(root, env.root());
    return std::optional<std::vector<kv::UsnRecord>>(recs);
  });
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("usn.needMft"));
  EXPECT_EQ(reads.load(), 1);

  // A tree from the file table matches the records.
  {
    std::lock_guard g(st->mutex);
    st->tree.file_refs = {5, 7};
  }
  auto r = call(app, "recent_changes");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(keys_of(r.value), (std::vector<std::string>{"rows", "created", "deleted", "records"}));
  ASSERT_EQ(r.value["rows"].size(), 1u);
  EXPECT_EQ(r.value["rows"][0]["id"], 1);
  EXPECT_EQ(r.value["rows"][0]["what"], kv::usn_reason_label(recs[0].reason));
  EXPECT_EQ(r.value["created"], 1);
  EXPECT_EQ(r.value["deleted"], 1);
  EXPECT_EQ(r.value["records"], 2);

  // A journal this build cannot read, and a failed read, are the command's failures.
  kv::set_journal_reader([](const std::string&) -> kv::JournalRead { return std::nullopt; });
  EXPECT_NE(call(app, "recent_changes").error.find("os error 38"), std::string::npos);
  kv::set_journal_reader([](const std::string&) -> kv::JournalRead {
    return std::unexpected(kv::translate("usn.readFailed", {{"e", "boom"}}));
  });
  EXPECT_EQ(call(app, "recent_changes").error, kv::translate("usn.readFailed", {{"e", "boom"}}));
  kv::set_journal_reader(nullptr);
  kv::set_journal_rights(std::nullopt);
}

}  // namespace
