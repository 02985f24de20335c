#include "core/remove/restore.h"
#include "core/frame/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/frame/i18n.h"
#include "core/os/trash.h"
#include "support/temp_env.h"

using namespace kv::remove;
namespace history = kv::history;
namespace fs = std::filesystem;

namespace {

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rewrites the deletion date of a trash record to `when` (Unix seconds, local time).
void set_deletion_date(const kv::os::TrashEntry& e, time_t when) {
  const std::string info = e.trash_dir + "/info/" + e.name + ".trashinfo";
  std::string text = slurp(info);
  auto at = text.find("DeletionDate=");
  auto end = text.find('\n', at);
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  text.replace(at, end - at, std::string("DeletionDate=") + buf);
  write(info, text);
}

std::string restored_text(int count, int missing, int exists, int failed = 0,
                          const std::string& reason = "") {
  std::string m =
      missing ? kv::translate("hist.restoredMissing", {{"count", std::to_string(missing)}}) : "";
  std::string x =
      exists ? kv::translate("hist.restoredExists", {{"count", std::to_string(exists)}}) : "";
  std::string f = failed ? kv::translate("hist.restoredFailed",
                                         {{"count", std::to_string(failed)}, {"reason", reason}})
                         : "";
  return kv::translate(
      "hist.restored",
      {{"count", std::to_string(count)}, {"missing", m}, {"exists", x}, {"failed", f}});
}

}  // namespace

TEST(RestoreFromTrash, RequestWindow) {
  history::HistoryEntry e{
      1, 1000, "recycle", {{"/a", 1, true}, {"/b", 2, false}, {"/c", 3, true}}, 6};
  e.items[2].restored = true;  // back from an earlier try
  auto r = restore_request(e);
  EXPECT_EQ(r.from, 880u);
  EXPECT_EQ(r.until, 1600u);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].path, "/a");
  EXPECT_EQ(r.items[0].index, 0u);
  e.at = 100;
  EXPECT_EQ(restore_request(e).from, 0u);
  // A run that began before its record was finished is looked at from its start.
  e.at = 5000;
  e.started = 1000;
  EXPECT_EQ(restore_request(e).from, 880u);
  EXPECT_EQ(restore_request(e).until, 5600u);
}

// A date written as wall-clock time in a far zone still matches when read as UTC.
TEST(RestoreFromTrash, BothReadingsOfTheDeletionDate) {
  kvtest::TempEnv env;
  env.set("TZ", "JST-9");
  tzset();
  const int64_t local = 1700000000;  // the trash's local reading
  kv::os::TrashEntry e{"/t", "n", "/p", local};
  EXPECT_TRUE(deleted_within(e, local - 120, local + 600));
  EXPECT_TRUE(deleted_within(e, local + 9 * 3600 - 120, local + 9 * 3600 + 600));
  EXPECT_FALSE(deleted_within(e, local + 3 * 3600, local + 4 * 3600));
  EXPECT_FALSE(deleted_within(e, local + 601, local + 1000));
  env.unset("TZ");
  tzset();
}

TEST(RestoreFromTrash, RecordsOnTheRealTrash) {
  kvtest::TempEnv env;
  const std::string hist = env.path("kvdata/history.json");
  const std::string d = env.path("files");
  auto trash = [&](const std::string& p, const std::string& content) {
    write(p, content);
    auto e = kv::os::trash_put(p);
    EXPECT_TRUE(e) << p;
    return e.value_or(kv::os::TrashEntry{});
  };
  const uint64_t now = kv::unix_now();
  auto record = [&](std::vector<std::string> paths, uint64_t at, std::string kind = "recycle") {
    std::vector<history::HistoryItem> items;
    for (auto& p : paths) items.push_back({p, 1, true});
    return history::append_history(history::new_history_entry(kind, items, 0, {}, "n", at), hist);
  };

  // All three come back; the record is marked with the message as its note.
  trash(d + "/a", "A");
  trash(d + "/sub/b", "B");
  trash(d + "/c d%", "C");
  fs::remove_all(d + "/sub");
  const uint64_t all = record({d + "/a", d + "/sub/b", d + "/c d%"}, now);
  auto r = history_restore(all, hist);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, restored_text(3, 0, 0));
  EXPECT_EQ(slurp(d + "/sub/b"), "B");
  EXPECT_EQ(slurp(d + "/c d%"), "C");
  auto list = history::load_history(hist);
  ASSERT_TRUE(list[0].undone);
  EXPECT_EQ(list[0].note, *r);
  EXPECT_EQ(history_restore(all, hist).error(), kv::translate("hist.already"));

  // One came back, one was gone from the trash, one has a new file at its old place.
  trash(d + "/x", "X");
  trash(d + "/y", "Y");
  auto z = trash(d + "/z", "Z");
  fs::remove(z.trash_dir + "/files/" + z.name);
  fs::remove(z.trash_dir + "/info/" + z.name + ".trashinfo");
  write(d + "/y", "new");
  const uint64_t mixed = record({d + "/x", d + "/y", d + "/z"}, now);
  EXPECT_EQ(history_restore(mixed, hist).value(), restored_text(1, 1, 1));
  EXPECT_EQ(slurp(d + "/y"), "new");
  EXPECT_EQ(slurp(d + "/x"), "X");

  // Two copies of one path inside the window: the later one comes back.
  auto older = trash(d + "/twice", "old");
  set_deletion_date(older, static_cast<time_t>(now) - 60);
  trash(d + "/twice", "new");
  EXPECT_EQ(history_restore(record({d + "/twice"}, now), hist).value(), restored_text(1, 0, 0));
  EXPECT_EQ(slurp(d + "/twice"), "new");

  // Deleted long before the record's time, and none came back: not marked, tried again later.
  auto early = trash(d + "/early", "E");
  set_deletion_date(early, static_cast<time_t>(now) - 1000);
  const uint64_t late = record({d + "/early", d + "/never"}, now);
  EXPECT_EQ(history_restore(late, hist).value(), restored_text(0, 2, 0));
  EXPECT_FALSE(fs::exists(d + "/early"));
  for (const auto& e : history::load_history(hist))
    if (e.id == late) {
      EXPECT_FALSE(e.undone);
    }

  // No ok item: count 0, restorable again.
  history::HistoryEntry failed =
      history::new_history_entry("recycle", {{d + "/f", 1, false}}, 0, {}, "n", now);
  const uint64_t fid = history::append_history(failed, hist);
  EXPECT_EQ(history_restore(fid, hist).value(), restored_text(0, 0, 0));

  EXPECT_EQ(history_restore(record({d + "/a"}, now, "delete"), hist).error(),
            kv::translate("hist.onlyBin"));
  EXPECT_EQ(history_restore(42, hist).error(), kv::translate("hist.notFound"));
}

// An item that did not come back keeps the record open for it: the next try puts back only
// what is still in the trash, and says why an item could not come back.
TEST(RestoreFromTrash, ItemByItemAndWhyNot) {
  kvtest::TempEnv env;
  const std::string hist = env.path("kvdata/history.json");
  const std::string root = env.path("scan");
  const std::string bad = root + "/bad\xff", linked = root + "/old";
  write(bad, "not UTF-8");
  write(linked + "/inner", "in a folder that becomes a link");
  auto e1 = kv::os::trash_put(bad);
  auto e2 = kv::os::trash_put(linked + "/inner");
  ASSERT_TRUE(e1 && e2);
  // The old folder is now a link to somewhere else: nothing goes through it.
  fs::remove(linked);
  fs::create_directories(env.path("elsewhere"));
  fs::create_directory_symlink(env.path("elsewhere"), linked);
  history::HistoryEntry rec = history::new_history_entry(
      "recycle", {{bad, 9, true}, {linked + "/inner", 30, true}}, 39, {}, "n", kv::unix_now());
  rec.root = root;
  const uint64_t id = history::append_history(rec, hist);

  const std::string why = kv::translate("hist.why.way", {{"path", linked}});
  EXPECT_EQ(history_restore(id, hist).value(), restored_text(1, 0, 0, 1, why));
  EXPECT_EQ(slurp(bad), "not UTF-8");
  EXPECT_TRUE(fs::is_empty(env.path("elsewhere")));
  auto list = history::load_history(hist);
  ASSERT_FALSE(list.empty());
  EXPECT_FALSE(list[0].undone);  // one item is still in the trash
  EXPECT_TRUE(list[0].items[0].restored);
  EXPECT_FALSE(list[0].items[1].restored);

  // With the folder back in its place the rest comes back, and only then is the record done.
  fs::remove(linked);
  EXPECT_EQ(history_restore(id, hist).value(), restored_text(1, 0, 0));
  EXPECT_EQ(slurp(linked + "/inner"), "in a folder that becomes a link");
  EXPECT_TRUE(history::load_history(hist)[0].undone);
}
