#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/ai/settings.h"
#include "core/frame/data_dir.h"
#include "core/os/secrets.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace kv::ai;

const char* kMarker = "sk-MARKER-7f3a9c1e";

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every file below root but the key blob, searched for the marker.
std::vector<std::string> files_with_marker(const std::string& root) {
  std::vector<std::string> hits;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().filename() == "ai-keys.bin") continue;
    if (slurp(e.path()).find(kMarker) != std::string::npos) hits.push_back(e.path());
  }
  return hits;
}

Keys with(const char* gemini, const char* claude) {
  Keys k;
  if (gemini) k.gemini = gemini;
  if (claude) k.claude = claude;
  return k;
}

TEST(KeysFile, WithoutBusTheMasterKeyIsAPrivateFile) {
  kvtest::TempEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(kv::os::master_key_home(), kv::os::KeyHome::File);
  EXPECT_FALSE(load_ai_keys().gemini);  // nothing stored yet

  ASSERT_TRUE(save_ai_keys(with(kMarker, nullptr)));
  const std::string keyfile = env.path("config/Korvantel/ai-keys.key");
  struct stat st;
  ASSERT_EQ(::stat(keyfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env.path("config/Korvantel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Keys back = load_ai_keys();
  ASSERT_TRUE(back.gemini);
  EXPECT_EQ(*back.gemini, kMarker);
  EXPECT_FALSE(back.claude);
  EXPECT_EQ(slurp(ai_keys_path()).find(kMarker), std::string::npos);
  EXPECT_TRUE(files_with_marker(env.root()).empty());

  // A blob sealed under another master key opens to nothing, without a message.
  // Saving then keeps that blob beside the new one: its key may come back.
  fs::remove(keyfile);
  EXPECT_FALSE(load_ai_keys().gemini);
  const std::string sealed = slurp(ai_keys_path());
  ASSERT_TRUE(save_ai_keys(with(nullptr, "other")));
  Keys after = load_ai_keys();
  EXPECT_FALSE(after.gemini);
  EXPECT_EQ(after.claude.value_or(""), "other");
  EXPECT_EQ(slurp(ai_keys_path() + ".damaged"), sealed);
  ASSERT_TRUE(save_ai_keys(with(nullptr, "third")));  // a blob that opens is simply replaced
  EXPECT_FALSE(fs::exists(ai_keys_path() + ".damaged-2"));
}

TEST(KeysFile, DamagedOrForeignTextGivesNoKeys) {
  kvtest::TempEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  for (const char* text : {"{\"gemini\":\"a\",\"gemini\":\"b\"}", "{\"gemini\":3}", "[1]", "x"}) {
    auto blob = kv::os::seal_secret(text);
    ASSERT_TRUE(blob);
    fs::create_directories(kv::data_dir());
    std::ofstream(ai_keys_path(), std::ios::binary) << *blob;
    EXPECT_FALSE(load_ai_keys().gemini) << text;
  }
  auto blob = kv::os::seal_secret("{\"claude\":\"c\",\"other\":1}");
  std::ofstream(ai_keys_path(), std::ios::binary) << *blob;
  EXPECT_EQ(load_ai_keys().claude.value_or(""), "c");
}

TEST(KeysFile, KeyCharacters) {
  struct Case {
    const char* key;
    bool clean;
  } cases[] = {
      {"sk-abc_DEF.123", true}, {"k\xc3\xa9y", true}, {"a\nb", false},      {"a\rb", false},
      {"a\tb", false},          {"a\x7f", false},     {"a\xc2\x85", false},  // NEL
  };
  for (const auto& c : cases) EXPECT_EQ(key_is_clean(c.key), c.clean) << c.key;
}

// The keyring half runs inside a private session bus with a real keyring daemon: the parent
// starts `dbus-run-session` around this same program, filtered to the child test below.
TEST(KeysKeyring, MasterKeyLivesInTheSecretService) {
  if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v secret-tool "
                  ">/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "gnome-keyring-daemon, secret-tool or dbus-run-session is not installed";
  kvtest::TempEnv env;
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd =
      "dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets "
      ">/dev/null 2>&1 || exit 77; exec \"$0\" --gtest_filter=KeysKeyringChild.* "
      "--gtest_also_run_disabled_tests --gtest_brief=1' '" +
      self + "' 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  ASSERT_NE(WEXITSTATUS(rc), 77) << "gnome-keyring-daemon is installed but did not start";
  EXPECT_EQ(WEXITSTATUS(rc), 0) << "the test inside the keyring session failed";
}

// Run only by the test above, inside its session.
TEST(KeysKeyringChild, DISABLED_SealsWithTheKeyringKey) {
  ASSERT_EQ(kv::os::master_key_home(), kv::os::KeyHome::SecretService);
  ASSERT_TRUE(save_ai_keys(with(nullptr, kMarker)));

  // The oracle: the keyring's own tool hands out the master key, which opens the blob.
  FILE* p = ::popen("secret-tool lookup app korvantel item ai-keys", "r");
  ASSERT_NE(p, nullptr);
  char hex[128] = {0};
  size_t n = std::fread(hex, 1, sizeof hex - 1, p);
  ::pclose(p);
  ASSERT_EQ(n, 64u) << hex;
  unsigned char master[32];
  size_t len = 0;
  ASSERT_EQ(sodium_hex2bin(master, 32, hex, 64, nullptr, &len, nullptr), 0);
  const std::string blob = slurp(ai_keys_path());
  ASSERT_GT(blob.size(), 40u);
  std::string plain(blob.size() - 40, '\0');
  ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                       reinterpret_cast<const unsigned char*>(blob.data()) + 24,
                                       blob.size() - 24,
                                       reinterpret_cast<const unsigned char*>(blob.data()), master),
            0);
  EXPECT_EQ(plain, std::string("{\"gemini\":null,\"claude\":\"") + kMarker + "\"}");
  EXPECT_EQ(load_ai_keys().claude.value_or(""), kMarker);
  // No fallback file was made while the keyring answered.
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(cfg, nullptr);
  EXPECT_FALSE(fs::exists(std::string(cfg) + "/Korvantel/ai-keys.key"));
  EXPECT_TRUE(files_with_marker(std::getenv("HOME") + std::string("/..")).empty());
}

}  // namespace
