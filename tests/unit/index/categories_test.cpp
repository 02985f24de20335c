/*
 * Checks how a file name becomes a category and an extension id, and how folders of build output
 * override that category. One number carries both: the category sits above bit 12 and the id in
 * the twelve bits below. Ids come from a table shared by the whole process, which is why the test
 * that fills it runs in a child process. The last test goes through a built tree, where a file
 * takes its category from a folder further up.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/index/categories.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

// The system flag only fills a gap: readme goes from 0 to 9 with it, while fw.bin keeps the 6 its
// extension gives.
TEST(Categories, FileNamesMapToTheirCategory) {
  struct Case {
    const char* name;
    bool system;
    uint8_t cat;
  } cases[] = {
      {"MOVIE.MP4", false, 1},
      {"archive.tar.gz", false, 5},
      {".gitignore", false, 7},
      {"readme", false, 0},
      {"readme", true, 9},
      {"app.ts", false, 7},
      {"name.", false, 0},
      {"x.abcdefghijklmnop", false, 0},
      {"x.abcdefghijklmnop", true, 9},
      {"x.abcdefghijklmno", false, 0},
      {"caf\xC3\xA9.t\xC3\xA9", false, 0},
      {"drv.sys", false, 9},
      {"fw.bin", true, 6},
      {"w.regtrans-ms", false, 9},
      {"m.safetensors", false, 6},
      {"tool_1.2.deb", false, 5},
      {"App.AppImage", false, 5},
      {"disk.qcow", false, 5},
      {"vm.vdi", false, 5},
      {"docker.raw", false, 5},
      {"setup.run", false, 5},
      {"x.flatpakref", false, 5},
      {".bash_history", false, 0},
      {".bash_history", true, 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_kind(c.name, false, c.system) >> 12, c.cat) << c.name << " system=" << c.system;
}

TEST(Categories, ExtensionRulesOfLengthAndLetters) {
  EXPECT_EQ(file_extension("x.abcdefghijklmnop"), std::nullopt);  // 16 characters
  EXPECT_NE(file_extension("x.abcdefghijklmno"), std::nullopt);   // 15 characters get an id
  // The low twelve bits hold the id; an extension without a category still gets one.
  EXPECT_NE(file_kind("x.abcdefghijklmno", false, false) & 0xFFF, 0);
  EXPECT_EQ(file_extension("x.t\xC3\xA9"), std::nullopt);
  EXPECT_EQ(file_extension("noext"), std::nullopt);
  // A hidden file's name is no extension, though a known type keeps its category.
  EXPECT_EQ(file_extension(".bash_history"), std::nullopt);
  // The low bits are zero: the name has a category but no extension id.
  EXPECT_EQ(file_kind(".gitignore", false, false), kCatCode << 12);
  EXPECT_EQ(*file_extension(".config.bak"), "bak");
  EXPECT_EQ(*file_extension("A.TaR.Gz"), "gz");
  EXPECT_EQ(category_of_extension("unitypackage"), 5);
  EXPECT_EQ(category_of_extension("lastbuildstate"), 8);
  EXPECT_EQ(category_of_extension("MP4"), 0);  // the caller lower-cases
  // A number without a category of its own falls back to the key for other files.
  EXPECT_EQ(category_key(15), "cat.other");
  EXPECT_EQ(category_key(8), "cat.devcache");
}

TEST(Categories, ExtensionIdsAreStableAndListed) {
  auto a = extension_id("kvtestext");
  auto b = extension_id("kvtestext");
  EXPECT_EQ(a.id, b.id);
  // Id 0 means no extension, and its place in the list is an empty string.
  ASSERT_NE(a.id, 0);
  auto list = extension_list_copy();
  ASSERT_LT(a.id, list.size());
  EXPECT_EQ(list[a.id], "kvtestext");
  EXPECT_EQ(list[0], "");
}

// Twelve bits allow 4096 ids, the empty entry at 0 included, so 5000 new names overfill the table.
// A known extension met after that shares id 0 but still gets its category.
TEST(Categories, FullTableGivesIdZeroButKeepsTheCategory) {
  // Filling the process-wide table would starve the other tests, so it runs in a child.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 5000; ++i) extension_id("f" + std::to_string(i));
        auto video = extension_id("vob");  // first met after the table is full
        bool ok = extension_list_copy().size() == 4096 && video.id == 0 && video.category == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Some names count only beside the right neighbours: library needs both assets and
// projectsettings, target needs cargo.toml. A name like node_modules is enough alone. The names
// passed in are lower case already, as the check does not fold them.
TEST(Categories, DeveloperCacheFolders) {
  std::vector<std::string> unity = {"assets", "projectsettings", "library"};
  std::vector<std::string> assets_only = {"assets", "library"};
  EXPECT_TRUE(is_build_cache_folder("library", unity));
  EXPECT_FALSE(is_build_cache_folder("library", assets_only));
  EXPECT_TRUE(is_build_cache_folder("target", {"cargo.toml", "target"}));
  EXPECT_FALSE(is_build_cache_folder("target", {"target"}));
  EXPECT_TRUE(is_build_cache_folder(".godot", {"project.godot"}));
  EXPECT_TRUE(is_build_cache_folder("node_modules", {}));
  EXPECT_FALSE(is_build_cache_folder_name("Node_Modules"));

  // The tree uses mixed case, so Library is recognised only if the names are lower-cased on the
  // way to the check.
  Tree t = kvtest::TreeBuilder("/p")
               .file("web/node_modules/x/logo.png", 10)
               .file("game/Assets/a.png", 1)
               .dir("game/ProjectSettings")
               .file("game/Library/big.bin", 100)
               .build();
  // An image would be category 2, as in Assets below; the cache folder two levels up makes it 8.
  EXPECT_EQ(t.node(*find_by_path(t, "/p/web/node_modules/x/logo.png")).category(), 8);
  EXPECT_EQ(t.node(*find_by_path(t, "/p/game/Library/big.bin")).category(), 8);
  EXPECT_EQ(t.node(*find_by_path(t, "/p/game/Assets/a.png")).category(), 2);
}

}  // namespace
}  // namespace kv
