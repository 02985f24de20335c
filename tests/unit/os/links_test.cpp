#include <gtest/gtest.h>

#include "core/os/links.h"

#include <filesystem>
#include <fstream>

#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(JunctionTarget, FolderLinksGiveTheirTargetAsANormalAbsolutePath) {
  kvtest::TempEnv env;
  const std::string root = env.path("links");
  fs::create_directories(root + "/real/inner");
  std::ofstream(root + "/file.txt") << "x";
  struct Case {
    const char* link;
    const char* target;               // as written into the link
    std::optional<std::string> want;  // the row's link target
  } cases[] = {
      {"rel", "real", root + "/real"},
      {"slash", "real/", root + "/real"},
      {"dots", "./real/inner/..//", root + "/real"},
      {"up", "../links/real/inner", root + "/real/inner"},
      {"abs", "/", "/"},
      {"tofile", "file.txt", std::nullopt},
      // What it names cannot be reached, as a folder moved to a drive that is not attached.
      {"dangling", "nowhere", root + "/nowhere"},
  };
  for (const Case& c : cases) {
    fs::create_symlink(c.target, root + "/" + c.link);
    EXPECT_EQ(os::junction_target(root + "/" + c.link), c.want) << c.link;
  }
  EXPECT_EQ(os::junction_target(root + "/real"), std::nullopt);  // a folder, not a link
  EXPECT_EQ(os::junction_target(root + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace kv
