/*
 * Runs the commands for protection, the recycle bin and the delete history by name and compares
 * their JSON replies and error texts. The local wrapper hands each call to the shared harness.
 * Each test makes its TempEnv before its AppState, so the state is destroyed while the environment
 * still exists.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/state.h"
#include "core/frame/i18n.h"
#include "core/history/history.h"
#include "harness.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace {

using kv::json;

kvtest::Result call(kv::AppState& app, std::string_view name, const json& args) {
  // The arguments go through text and back, so a command gets numbers as a JSON parser types them:
  // a literal 1, signed here, arrives unsigned.
  return kvtest::call(app, name, json::parse(args.dump()));
}

}  // namespace

TEST(RemoveCommands, ProtectionOfNodes) {
  kvtest::TempEnv env;
  kv::AppState app;
  EXPECT_EQ(call(app, "protection", {{"id", 0}}).error, "Nothing scanned yet");
  kvtest::install_index(
      app, kvtest::TreeBuilder(env.path("scan")).file("a.txt", 1).dir(".Trash-1000").build());
  auto plain = call(app, "protection", {{"id", 1}});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.value.dump(), R"({"level":null,"reason":null})");
  bool saw_bin = false;
  // Id 1 was just shown to be unprotected, so the hit has to come from id 2.
  for (int id = 1; id <= 2; ++id) {
    auto r = call(app, "protection", {{"id", id}});
    if (r.value["level"] == "block") {
      saw_bin = true;
      EXPECT_EQ(r.value["reason"], kv::translate("block.bin"));
    }
  }
  EXPECT_TRUE(saw_bin);
  EXPECT_EQ(call(app, "protection", {{"id", 99}}).error, "Item 99 does not exist");
}

TEST(RemoveCommands, TrashFactsAndHistoryList) {
  kvtest::TempEnv env;
  kv::AppState app;
  auto none = call(app, "recycle_bin_info", {{"root", "/no/such/mount/"}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value.dump(), R"({"items":0,"bytes":0,"capacity":null,"disabled":false})");
  env.set("KORVANTEL_TEST_HOOKS", "1");
  // The first number comes back as bytes and the second as capacity, with the blanks ignored.
  // 4294967296 is 2^32, which a 32-bit field could not hold.
  env.set("KORVANTEL_TEST_BIN", " 1234 , 4294967296 ");
  EXPECT_EQ(call(app, "recycle_bin_info", {{"root", "/"}}).value.dump(),
            R"({"items":30,"bytes":1234,"capacity":4294967296,"disabled":false})");
  // Unreadable numbers are no error: bytes falls to 0 and capacity to null.
  env.set("KORVANTEL_TEST_BIN", "x,y");
  EXPECT_EQ(call(app, "recycle_bin_info", {{"root", "/"}}).value.dump(),
            R"({"items":30,"bytes":0,"capacity":null,"disabled":false})");
  // A text that names no mount point empties nothing.
  auto bad = call(app, "empty_recycle_bin", {{"root", env.path("kvdata") + "/"}});
  EXPECT_FALSE(bad.ok);

  EXPECT_EQ(call(app, "history_list", json::object()).value, json::array());
  // The closing 5 is the time: it returns as "at" 5 and in the id as 5000.
  kv::history::append_history(
      kv::history::new_history_entry("delete", {{"/a", 3, true}}, 3, {}, "n", 5));
  auto list = call(app, "history_list", json::object());
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(
      list.value[0].dump(),
      R"({"id":5000,"at":5,"kind":"delete","items":[{"path":"/a","size":3,"ok":true,"restored":false}],"bytes":3,"target":null,"note":"n","undone":null,"running":false,"interrupted":false})");
}
