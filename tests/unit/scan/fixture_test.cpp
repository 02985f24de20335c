#include <cstdlib>
#include <optional>

#include "unit/scan/scan_fixture.h"

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A later test of the same program must find the variables as they were: a TMPDIR left
// pointing into a removed scratch folder made every later temporary file fail.
TEST(ScratchEnv, PutsTheVariablesBackAndRemovesItsFolder) {
  const char* names[] = {
      "HOME",   "XDG_DATA_HOME",     "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
      "TMPDIR", "KORVANTEL_DATA_DIR"};
  std::vector<std::optional<std::string>> before;
  for (const char* n : names) before.push_back(env_value(n));
  std::string root;
  {
    scantest::ScratchEnv env;
    root = env.root();
    EXPECT_EQ(env_value("KORVANTEL_DATA_DIR"), env.data());
    EXPECT_EQ(env_value("TMPDIR").value_or("").rfind(root, 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(env.tree()));
  }
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(env_value(names[i]), before[i]) << names[i];
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
