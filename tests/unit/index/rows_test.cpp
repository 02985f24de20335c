#include <gtest/gtest.h>

#include <filesystem>

#include "core/index/rows.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Rows are built under the index lock, so building one must not touch the disk: the link made
// after the row was built is what the later read sees.
TEST(NodeRow, ReadsTheDiskOnlyWhenItsFactsAreAskedFor) {
  kvtest::TempEnv env;
  const std::string root = env.path("late");
  fs::create_directories(root + "/real");
  const Tree t =
      kvtest::TreeBuilder(root).dir("link", {.flags = kFlagReparse}).file("f", 1).build();
  Row link = node_row(t, 1);
  EXPECT_EQ(link.link_target, std::nullopt);
  fs::create_directory_symlink("real", root + "/link");
  std::vector<Row> rows = {link, node_row(t, 2)};
  EXPECT_TRUE(rows[1].disk_path.empty());  // a plain file has no disk facts
  read_disk_facts(rows);
  EXPECT_EQ(rows[0].link_target, root + "/real");
  // A tree still being filled shows no disk facts.
  Row pending =
      node_row(kvtest::TreeBuilder(root).dir("link", {.flags = kFlagReparse}).build(false), 1);
  read_disk_facts(pending);
  EXPECT_EQ(pending.link_target, std::nullopt);
}

}  // namespace
}  // namespace kv
