// The test bridge at the level of its requests: what the end-to-end tests rely on, checked
// without a browser or a socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "app/dispatch.h"
#include "bridge.h"

namespace kvbridge {
namespace {

constexpr uint16_t kPort = 4711;
constexpr const char* kToken = "0123456789abcdef";

class BridgeCalls : public ::testing::Test {
 protected:
  BridgeCalls() : bridge_(state_, BridgeConfig{"/nonexistent", "", "", kToken, kPort}) {
    kv::register_all_commands();
    state_.host.emit = [](std::string_view, const kv::json&) {};
    state_.host.run_on_main = [](std::function<void()> f) { f(); };
  }

  Response post(const std::string& path, const std::string& body) {
    Request r;
    r.method = "POST";
    r.target = r.path = path;
    r.headers = {{"host", "127.0.0.1:" + std::to_string(kPort)},
                 {"x-kv-token", kToken},
                 {"content-type", "application/json"}};
    r.body = body;
    return bridge_.handle(r).response;
  }

  kv::AppState state_;
  Bridge bridge_;
};

TEST_F(BridgeCalls, AnInjectedFaultFailsEveryCallOfItsCommandUntilCleared) {
  Response before = post("/__ipc/low_load_settings", "{}");
  ASSERT_EQ(before.status, 200) << before.body;

  const std::string text = "Could not move \xE2\x80\x9C/data\xE2\x80\x9D to the bin";
  Response set =
      post("/__test/fail", kv::json{{"command", "low_load_settings"}, {"error", text}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  for (int i = 0; i < 2; ++i) {
    Response failed = post("/__ipc/low_load_settings", "{}");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, text);
  }
  // Only that command fails; a command without a handler can be made to fail as well.
  EXPECT_EQ(post("/__ipc/system_info", "{}").status, 200);
  ASSERT_EQ(post("/__test/fail", R"({"command": "delete_items", "error": "disk gone"})").status,
            200);
  EXPECT_EQ(post("/__ipc/delete_items", "{}").body, "disk gone");

  ASSERT_EQ(post("/__test/fail", R"({"command": "low_load_settings", "error": null})").status, 200);
  Response after = post("/__ipc/low_load_settings", "{}");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, before.body);

  for (const char* bad : {"{}", R"({"command": "x"})", R"({"command": 3, "error": "e"})",
                          R"({"command": "x", "error": 1})", "not json"})
    EXPECT_EQ(post("/__test/fail", bad).status, 400) << bad;
}

// Resident memory of this process in bytes.
[[maybe_unused]] size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(BridgeCalls, ABodyNestedAMillionDeepIsRefusedAndLeavesNothingBehind) {
  const std::string body = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string args = "{\"id\": " + body + "}";
  // Warm up the allocator and the answer path once before measuring.
  Response first = post("/__ipc/node_info", args);
  ASSERT_EQ(first.status, 400);
  EXPECT_EQ(first.body,
            "invalid arguments for command `node_info`: the body nests deeper than 64 levels");
#if !defined(__SANITIZE_ADDRESS__)
  size_t before = resident_bytes();
#endif
  for (int i = 0; i < 20; ++i) ASSERT_EQ(post("/__ipc/node_info", args).status, 400);
#if !defined(__SANITIZE_ADDRESS__)
  // Each call once kept tens of megabytes; a few for the allocator's own bookkeeping is noise.
  // (The address sanitizer holds freed memory back on purpose, so it is not measured there.)
  EXPECT_LT(resident_bytes(), before + (8u << 20));
#endif
  // The carriers' own services decode with the same limits.
  EXPECT_EQ(post("/__shell/open_dialog", body).status, 400);
}

}  // namespace
}  // namespace kvbridge
