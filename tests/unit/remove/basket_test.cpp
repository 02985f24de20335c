#include "core/remove/basket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/scan/index_file.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

using namespace kv::remove;
namespace fs = std::filesystem;

TEST(Basket, FileNames) {
  EXPECT_EQ(kv::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(kv::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(kv::fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(basket_file_path("/b", "a"), "/b/af63dc4c8601ec8c.json");
  // Linux keys are the exact bytes without trailing separators; "/" keeps its one.
  EXPECT_EQ(basket_file_path("/b", "/data/x/"), basket_file_path("/b", "/data/x"));
  EXPECT_NE(basket_file_path("/b", "/data/X"), basket_file_path("/b", "/data/x"));
  EXPECT_EQ(basket_file_path("/b", "/"), "/b/af63a24c860189fe.json");
  // The Windows style folds case and reads "/" as "\".
  const auto& w = kv::kWindowsStyle;
  EXPECT_EQ(basket_file_path("/b", "C:\\", w), basket_file_path("/b", "c:", w));
  EXPECT_EQ(basket_file_path("/b", "C:/", w), basket_file_path("/b", "c:", w));
}

TEST(Basket, FileForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"root":"/r","paths":["/r/a"],"saved_at":5})", true},
      {R"({"saved_at":5,"other":[1],"paths":["/r/a"],"root":"/r"})", true},
      {R"(["/r",["/r/a"],5])", true},
      {R"(["/r",["/r/a"]])", false},
      {R"({"root":"/r","paths":["/r/a"]})", false},
      {R"({"root":"/r","root":"/r","paths":[],"saved_at":5})", false},
      {R"({"root":"/r","paths":["/r/a"],"saved_at":-1})", false},
      {R"({"root":"/r","paths":["/r/a"],"saved_at":1.5})", false},
      {R"({"root":"/r","paths":[3],"saved_at":1})", false},
      {R"({"root":"/r","paths":["/r/a"],"saved_at":5} x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto b = parse_basket(c.text);
    EXPECT_EQ(b.has_value(), c.ok) << c.text;
    if (b && c.ok) {
      EXPECT_EQ(b->root, "/r");
      EXPECT_EQ(b->paths, std::vector<std::string>{"/r/a"});
      EXPECT_EQ(b->saved_at, 5u);
    }
  }
  EXPECT_EQ(basket_text({"/r", {"/r/\xC3\xA9t\xC3\xA9"}, 7}),
            "{\"root\":\"/r\",\"paths\":[\"/r/\xC3\xA9t\xC3\xA9\"],\"saved_at\":7}");
}

TEST(Basket, SaveLoadAndForeignRoots) {
  kvtest::TempEnv env;
  const std::string dir = basket_dir();
  EXPECT_EQ(dir, env.path("kvdata") + "/basket");
  ASSERT_TRUE(save_basket(dir, "/r", {"/r/a", "/r/b"}, 9));
  auto b = load_basket(dir, "/r/");
  EXPECT_EQ(b.paths, (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_EQ(b.saved_at, 9u);
  // Only the basket file itself: the temporary file went.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A file of another root under this root's name is never used, and a corrupt one reads empty.
  std::ofstream(basket_file_path(dir, "/q")) << basket_text({"/other", {"/other/a"}, 1});
  EXPECT_TRUE(load_basket(dir, "/q").paths.empty());
  std::ofstream(basket_file_path(dir, "/q")) << "{broken";
  EXPECT_TRUE(load_basket(dir, "/q").paths.empty());

  // An empty basket removes the file; removing a missing one is fine.
  ASSERT_TRUE(save_basket(dir, "/r", {}, 10));
  EXPECT_FALSE(fs::exists(basket_file_path(dir, "/r")));
  EXPECT_TRUE(save_basket(dir, "/r", {}, 10));

  // A folder that cannot be made fails the save.
  std::ofstream(env.path("kvdata/blocker")) << "x";
  auto bad = save_basket(env.path("kvdata/blocker/basket"), "/r", {"/r/a"}, 1);
  EXPECT_FALSE(bad);
}

TEST(Basket, RestoreFindsExactNamesAndCountsMissingAndKept) {
  kv::Tree t = kvtest::TreeBuilder("/r")
                   .file("A.txt", 1)
                   .file("a.txt", 2)
                   .file("keep/inner.bin", 3)
                   .file("gone.txt", 4)
                   .build();
  const auto lower = *kv::find_by_path(t, "/r/a.txt");
  const auto upper = *kv::find_by_path(t, "/r/A.txt");
  ASSERT_NE(lower, upper);
  kv::remove_subtree(t, *kv::find_by_path(t, "/r/gone.txt"));
  std::vector<kv::Tag> marks = {{"/r/keep", kv::kTagKeep, 1}};
  SavedBasket saved;
  saved.root = "/r";
  saved.paths = {"/r/a.txt", "/r/keep/inner.bin", "/r/gone.txt",
                 "/r/never", "/r/A.txt",          "/r/a.txt"};
  auto r = restore_basket_ids(t, saved, marks);
  EXPECT_EQ(r.ids, (std::vector<kv::NodeId>{lower, upper, lower}));
  EXPECT_EQ(r.missing, 2u);
  EXPECT_EQ(r.kept, 1u);
  // Saving keeps the request order and drops removed and unknown ids.
  EXPECT_EQ(basket_paths(t, {upper, *kv::find_by_path(t, "/r/keep"), 9999, 4}),
            (std::vector<std::string>{"/r/A.txt", "/r/keep"}));
}

// A name that is not UTF-8 keeps its bytes beside its display text; a file of before that kept
// the display text alone is read as such, and the other forms of a broken bytes list are refused.
TEST(Basket, ExactNameBytes) {
  SavedBasket b{"/r", {"/r/caf\xe9", "/r/ok"}, 7};
  const std::string text = basket_text(b);
  EXPECT_EQ(text,
            "{\"root\":\"/r\",\"paths\":[\"/r/caf\xEF\xBF\xBD\",\"/r/ok\"],\"saved_at\":7,"
            "\"pathBytes\":[\"2f722f636166e9\",null]}");
  auto back = parse_basket(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->paths, b.paths);
  EXPECT_EQ(back->display_only, (std::vector<bool>{false, false}));
  auto old =
      parse_basket("{\"root\":\"/r\",\"paths\":[\"/r/caf\xEF\xBF\xBD\",\"/r/ok\"],\"saved_at\":1}");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->display_only, (std::vector<bool>{true, false}));
  for (const char* bad : {R"({"root":"/r","paths":["/a"],"saved_at":1,"pathBytes":[]})",
                          R"({"root":"/r","paths":["/a"],"saved_at":1,"pathBytes":["zz"]})",
                          R"({"root":"/r","paths":["/a"],"saved_at":1,"pathBytes":[5]})"})
    EXPECT_FALSE(parse_basket(bad)) << bad;
}
