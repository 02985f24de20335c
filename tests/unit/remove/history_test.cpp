#include "core/history/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_env.h"

namespace fs = std::filesystem;
namespace history = kv::history;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

history::HistoryEntry entry(const char* kind, uint64_t at) {
  return history::new_history_entry(kind, {}, 0, {}, "", at);
}

}  // namespace

TEST(History, FileMatchesTheGoldenTextAndReadsBack) {
  kvtest::TempEnv env;
  const std::string path = history::history_path();
  EXPECT_EQ(path, env.path("kvdata/history.json"));
  auto first = history::new_history_entry(
      "recycle", {{"/home/u/a b", 10, true}, {"/home/u/caf\xc3\xa9\xff", 5, false}}, 15, {},
      "2 items", 1700000000);
  EXPECT_EQ(history::append_history(first, path), 1700000000000u);
  ASSERT_TRUE(history::update_history(path, [](auto& list) {
    EXPECT_TRUE(history::mark_history_undone(list, 1700000000000, 1700000100, ""));
  }));
  // A second record of the same second stands before the first with the next id.
  EXPECT_EQ(history::append_history(entry("delete", 1700000000), path), 1700000000001u);
  const char* src = std::getenv("KV_SOURCE_DIR");
  ASSERT_TRUE(src);
  EXPECT_EQ(slurp(path), slurp(std::string(src) + "/tests/fixtures/history_golden.json"));
  auto list = history::load_history(path);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].note, "2 items");
  EXPECT_EQ(list[1].undone, 1700000100u);
  // The exact bytes come back; the file shows the display text beside them.
  EXPECT_EQ(list[1].items[1].path, "/home/u/caf\xc3\xa9\xff");
  EXPECT_FALSE(list[1].items[1].display_only);
  EXPECT_EQ(history::history_text(list), slurp(path));
}

TEST(History, IdsLimitAndMarking) {
  std::vector<history::HistoryEntry> list;
  EXPECT_EQ(history::push_history_entry(list, entry("delete", 0)), 1u);  // a clock before 1970
  EXPECT_EQ(history::push_history_entry(list, entry("delete", 5)), 5000u);
  EXPECT_EQ(history::push_history_entry(list, entry("delete", 4)), 5001u);  // clock set back
  for (int i = 0; i < 300; ++i) history::push_history_entry(list, entry("move", 10 + i));
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.back().kind, "move");  // the three oldest are gone
  EXPECT_FALSE(history::mark_history_undone(list, 5001, 99, "x"));
  EXPECT_TRUE(history::mark_history_undone(list, list[3].id, 99, "back"));
  EXPECT_EQ(list[3].note, "back");
}

TEST(History, ReadsWhatItCanAndOtherwiseNothing) {
  kvtest::TempEnv env;
  const std::string path = env.path("h.json");
  const std::string ok_item = R"({"path": "/a", "size": 1, "ok": true})";
  auto record = [&](const std::string& extra, const std::string& item) {
    return R"({"entries": [{"id": 7, "at": 1, "kind": "delete", "items": [)" + item +
           R"(], "bytes": 1)" + extra + "}]}";
  };
  struct Case {
    std::string text;
    size_t entries;
  } cases[] = {
      {record("", ok_item), 1},  // note, target and undone may be missing
      {record(R"(, "other": [1, 2])", ok_item), 1},
      {record("", R"({"path": "/a", "size": 1})"), 0},
      {record("", R"({"path": "/a", "size": -1, "ok": true})"), 0},
      {record(R"(, "bytes": 2)", ok_item), 0},  // a key given twice
      {record("", ok_item) + " x", 0},
      {record("", ok_item) + " \n", 1},
      {"", 0},
      {R"({"entries": {}})", 0},
  };
  for (auto& c : cases) {
    spit(path, c.text);
    EXPECT_EQ(history::load_history(path).size(), c.entries) << c.text;
  }
  // A key the record does not define is gone after the next write; missing ones are written.
  spit(path, record(R"(, "other": 1)", ok_item));
  history::append_history(entry("move", 2), path);
  std::string text = slurp(path);
  EXPECT_EQ(text.find("other"), std::string::npos);
  EXPECT_NE(text.find(R"("target": null)"), std::string::npos);
  EXPECT_EQ(history::load_history(path).size(), 2u);
  // An unreadable file is replaced by one holding only the new record.
  spit(path, "{not json");
  history::append_history(entry("move", 3), path);
  EXPECT_EQ(history::load_history(path).size(), 1u);
  EXPECT_EQ(history::load_history(env.path("absent.json")).size(), 0u);
}

TEST(History, FailedSaveIsLoggedAndTheCallerGoesOn) {
  kvtest::TempEnv env;
  spit(env.path("blocker"), "a file where the folder should be");
  testing::internal::CaptureStderr();
  uint64_t id = history::append_history(entry("delete", 9), env.path("blocker/history.json"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(id, 9000u);
  EXPECT_NE(err.find("[history] save failed: "), std::string::npos) << err;
}

TEST(History, ConcurrentWritersLoseNoRecord) {
  kvtest::TempEnv env;
  const std::string path = history::history_path();
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        history::append_history(entry(t % 2 ? "move" : "merge", 100), path);
    });
  for (auto& w : writers) w.join();
  auto list = history::load_history(path);
  ASSERT_EQ(list.size(), 200u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1].id, list[i].id);
}

// Older files kept a name that was not UTF-8 as its display text alone: such a path matches a
// name only through that text. Files that say they hold exact names are read as exact.
TEST(History, ExactNamesAndOlderFiles) {
  kvtest::TempEnv env;
  const std::string path = env.path("h.json");
  const std::string shown = "/d/caf\xEF\xBF\xBD";
  auto record = [&](const std::string& tail) {
    return R"({"entries": [{"id": 7, "at": 1, "kind": "move", "items": [{"path": ")" + shown +
           R"(", "size": 1, "ok": true}], "bytes": 1, "target": ")" + shown + R"(", "note": "",
           "undone": null}])" +
           tail + "}";
  };
  spit(path, record(""));
  auto old = history::load_history(path);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_TRUE(old[0].items[0].display_only);
  EXPECT_TRUE(old[0].target_display_only);
  EXPECT_TRUE(history::history_path_is(old[0].items[0].path, true, "/d/caf\xe9"));
  EXPECT_TRUE(history::history_path_is(old[0].items[0].path, true, "/d/caf\xe8"));  // reads alike
  spit(path, record(R"(, "version": 2)"));
  auto exact = history::load_history(path);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_FALSE(exact[0].items[0].display_only);  // a real name with U+FFFD in it
  EXPECT_FALSE(history::history_path_is(exact[0].items[0].path, false, "/d/caf\xe9"));

  // The bytes of a target and a root that are not UTF-8 come back exactly.
  history::HistoryEntry e =
      history::new_history_entry("move", {{"/a\xff", 1, true}}, 1, "/b\xfe", "n", 5);
  e.root = "/r\xfd";
  history::save_history({e}, path);
  auto back = history::load_history(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].items[0].path, "/a\xff");
  EXPECT_EQ(back[0].target, "/b\xfe");
  EXPECT_EQ(back[0].root, "/r\xfd");
}

// A record written before the action runs: marked as this process's while it runs, completed
// in place at the end, or taken out when the action concerned nothing.
TEST(History, RecordsBeganBeforeTheirAction) {
  kvtest::TempEnv env;
  const std::string path = env.path("h.json");
  const uint64_t id = history::begin_history_entry(entry("recycle", 100), path);
  auto list = history::load_history(path);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].running);
  EXPECT_EQ(history::history_json(list)[0]["running"], true);
  history::append_history(entry("merge", 100), path);  // another writer meanwhile
  history::HistoryEntry done = entry("recycle", 160);
  done.note = "done";
  history::finish_history_entry(id, done, path);
  list = history::load_history(path);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, id);
  EXPECT_EQ(list[1].at, 160u);
  EXPECT_EQ(list[1].note, "done");
  EXPECT_FALSE(list[1].running);
  const uint64_t nothing = history::begin_history_entry(entry("delete", 200), path);
  history::finish_history_entry(nothing, std::nullopt, path);
  EXPECT_EQ(history::load_history(path).size(), 2u);
}
