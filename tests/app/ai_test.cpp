/*
 * Runs the AI commands through the dispatcher and checks their replies, their refusals and the
 * files they leave behind. Tests that would need a provider put a stub in the process-wide
 * provider slot; it answers from the prompt it is given and records it. Most flows need an order:
 * enable AI with a provider, install an index, explain an item, then ask a follow-up. The fixture
 * points the environment at a temporary place and resets the AI slots around each test, so that
 * answers do not pass from one test to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/harness.h"
#include "app/index_access.h"
#include "app/state.h"
#include "core/ai/explain.h"
#include "core/ai/settings.h"
#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::translate;
using kvtest::call;

// Reads a whole file as raw bytes. A file that cannot be opened reads as empty text, so a check
// that something is absent needs a second check that something else is present.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A stand-in source that answers every asked path, and counts the calls.
struct StubSource {
  // Keeps the current provider function before the body replaces it. The new function holds this
  // object's address, so the stub must stay in place for as long as commands may ask.
  StubSource() : saved(kv::ai::provider_fn()) {
    kv::ai::provider_fn() = [this](kv::ai::AiProvider, const std::string& prompt,
                                   bool followup) -> std::expected<std::string, std::string> {
      ++calls;
      prompts.push_back(prompt);
      // The text is eight characters long, and the follow-up test expects that length in the log.
      if (followup) return json{{"answer", "Because."}}.dump();
      // The asked items are read back from the prompt: everything after its last blank line must
      // be a JSON list. The parser skips the leading newlines. A prompt without a blank line would
      // make substr throw.
      json list = json::parse(prompt.substr(prompt.rfind("\n\n")));
      json answers = json::array();
      for (const auto& f : list)
        if (f["path"] != skip)
          answers.push_back({{"path", f["path"]},
                             {"title", "AI " + f["path"].get<std::string>()},
                             {"purpose", "p"},
                             {"delete", "d"},
                             {"after", "a"},
                             {"risk", "keep"}});
      return json{{"answers", answers}}.dump();
    };
  }
  // Without this the global slot would keep a function that points at a destroyed stub.
  ~StubSource() { kv::ai::provider_fn() = saved; }
  int calls = 0;
  // The path to leave out of the reply, which imitates a provider that answers for the siblings
  // but not for the item itself.
  std::string skip;
  // One entry for each call, follow-ups included, so back() is the prompt of the latest request.
  std::vector<std::string> prompts;
  kv::ai::ProviderFn saved;
};

// Fixture for commands that depend on global state: the language, the environment, the provider
// slot and the AI slots. Tests start without an index, so that the refusals before a scan can be
// checked; scan() installs one when it is needed.
class AiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::set_current_language(kv::Language::En);
    // With no session bus the settings report the key store as "file", and the tests can then read
    // the stored keys from disk.
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directories(env_.path("tools"));
    // The directory is empty, so neither command line tool is detected, whatever the machine has
    // installed.
    env_.set("KV_MARLHOFT_AI_CLI_DIR", env_.path("tools"));
    kv::ai::reset_ai_slots();
  }
  void TearDown() override { kv::ai::reset_ai_slots(); }
  // Three sibling folders with one file each. Explaining one of them also asks about the others,
  // which the cache checks rely on.
  void scan() {
    kvtest::install_index(app_, kvtest::TreeBuilder("/data")
                                    .file("odd/a.bin", 100)
                                    .file("big/b.bin", 500)
                                    .file("small/c.bin", 5)
                                    .build());
  }
  // Turns a path into its node id. An index must be installed and the path must be in it, since
  // neither lookup is checked. The lock is given back before returning, so the command that gets
  // the id can take it.
  uint32_t id(const std::string& p) {
    auto cur = kv::current_index(app_);
    auto g = kv::lock_index(*cur->state, "test");
    auto found = kv::find_by_path(g.tree(), p);
    kv::release_index_lock(g);
    return *found;
  }
  // Declared before app_, so the environment exists before the state is built and is still there
  // while the state is destroyed.
  kvtest::TempEnv env_;
  kv::AppState app_;
};

TEST_F(AiCommands, SettingsAndKeys) {
  auto fresh = call(app_, "ai_settings", {{"again", false}});
  ASSERT_TRUE(fresh.ok) << fresh.error;
  // Comparing the whole text fixes the order of the keys as well as their values.
  EXPECT_EQ(fresh.value.dump(),
            R"({"enabled":false,"provider":null,"detected":{"claudeCode":null,"codex":null},)"
            R"("hasGeminiKey":false,"hasClaudeKey":false,"keyStore":"file"})");
  // Reading the settings must not create the preferences file; the first ai_set does that.
  EXPECT_FALSE(fs::exists(kv::ai::ai_prefs_path()));

  ASSERT_TRUE(call(app_, "ai_set", {{"enabled", true}, {"provider", nullptr}}).ok);
  EXPECT_EQ(slurp(kv::ai::ai_prefs_path()), R"({"enabled":true,"provider":null})");
  // Enabled with a null provider still counts as not set up, and this is reported before the lack
  // of a scan.
  EXPECT_EQ(call(app_, "ai_explain", {{"id", 0}}).error, translate("ai.enableFirst"));
  ASSERT_TRUE(call(app_, "ai_set", {{"enabled", false}, {"provider", "codex"}}).ok);
  EXPECT_EQ(call(app_, "ai_settings", {{"again", false}}).value["provider"], "codex");

  // The provider may also be written as an object with a null value. Blanks around the key are
  // trimmed, so "  sk-1  " is stored as "sk-1".
  ASSERT_TRUE(
      call(app_, "ai_set_key", {{"provider", json{{"claude", nullptr}}}, {"key", "  sk-1  "}}).ok);
  EXPECT_EQ(kv::ai::load_ai_keys().claude.value_or(""), "sk-1");
  EXPECT_TRUE(call(app_, "ai_settings", {{"again", false}}).value["hasClaudeKey"]);
  // Taken before two refused calls, to prove that a refusal leaves the stored keys as they were.
  const std::string blob = slurp(kv::ai::ai_keys_path());
  EXPECT_EQ(call(app_, "ai_set_key", {{"provider", "codex"}, {"key", "x"}}).error,
            translate("ai.noKeyNeeded"));
  // Only the ends are trimmed; a newline inside the key is refused.
  EXPECT_EQ(call(app_, "ai_set_key", {{"provider", "gemini"}, {"key", "sk\n-2"}}).error,
            translate("ai.e.keyChars"));
  EXPECT_EQ(slurp(kv::ai::ai_keys_path()), blob);
  // A key of nothing but blanks removes the stored one.
  ASSERT_TRUE(call(app_, "ai_set_key", {{"provider", "claude"}, {"key", "   "}}).ok);
  EXPECT_FALSE(call(app_, "ai_settings", {{"again", false}}).value["hasClaudeKey"]);

  // Wrong case, an object with a value other than null, an empty object and a number are all
  // refused while the arguments are read.
  for (json bad : {json("Claude"), json{{"claude", 1}}, json::object(), json(2)}) {
    auto r = call(app_, "ai_set_key", {{"provider", bad}, {"key", "k"}});
    EXPECT_TRUE(r.error.starts_with("invalid args `provider` for command `ai_set_key`")) << r.error;
  }
}

TEST_F(AiCommands, ExplainCachesAnswersThatTheItemPanelShows) {
  StubSource stub;
  EXPECT_EQ(call(app_, "ai_explain", {{"id", 0}}).error, translate("ai.enableFirst"));
  ASSERT_TRUE(call(app_, "ai_set", {{"enabled", true}, {"provider", "gemini"}}).ok);
  // The refusals come in a fixed order: AI not enabled, then nothing scanned, then no such item.
  EXPECT_EQ(call(app_, "ai_explain", {{"id", 0}}).error, translate("err.notScanned"));
  scan();
  EXPECT_EQ(call(app_, "ai_explain", {{"id", 999}}).error, translate("err.noItem"));

  auto before = call(app_, "explain_item", {{"id", id("/data/odd")}});
  ASSERT_TRUE(before.ok);
  EXPECT_TRUE(before.value["ai"].is_null());
  EXPECT_EQ(before.value["aiEnabled"], true);
  EXPECT_EQ(before.value["aiProvider"], "gemini");

  auto r = call(app_, "ai_explain", {{"id", id("/data/odd")}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(),
            R"({"source":"gemini","title":"AI /data/odd","purpose":"p","delete":"d","after":"a",)"
            R"("risk":"keep","matched":"/data/odd","inside":false,"evidence":""})");
  // One request covered the clicked folder and its siblings, so the two checks below find answers
  // that were not asked for separately.
  EXPECT_EQ(stub.calls, 1);
  auto after = call(app_, "explain_item", {{"id", id("/data/big")}});
  EXPECT_EQ(after.value["ai"]["title"], "AI /data/big");  // a sibling asked along
  EXPECT_NE(slurp(kv::ai::ai_cache_path()).find("\"/data/small\""), std::string::npos);

  // Only siblings answered: they are kept, and the clicked folder has no answer.
  kv::ai::reset_ai_slots();
  // The first round cached an answer for /data/big. With that file left in place, the last check
  // could pass on the old answer.
  fs::remove(kv::ai::ai_cache_path());
  stub.skip = "/data/odd";
  EXPECT_EQ(call(app_, "ai_explain", {{"id", id("/data/odd")}}).error, translate("ai.noAnswer"));
  EXPECT_EQ(call(app_, "explain_item", {{"id", id("/data/big")}}).value["ai"]["title"],
            "AI /data/big");
}

TEST_F(AiCommands, TestRequestNeedsNoSettingsNorIndex) {
  StubSource stub;
  auto r = call(app_, "ai_test", {{"provider", "claude"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The elapsed time stands between the two checked parts and varies, so only the start and the
  // end are compared.
  EXPECT_TRUE(r.value.get<std::string>().starts_with("Connected (")) << r.value;
  EXPECT_TRUE(r.value.get<std::string>().ends_with(" s): AI /home/me/.cache/tmp")) << r.value;
  // The request describes a built-in sample item, here with a size of 1 GiB, which is why it needs
  // no index.
  EXPECT_NE(stub.prompts.at(0).find("\"sizeBytes\": 1073741824"), std::string::npos);
  // The sample's answer must not enter the cache of real items.
  EXPECT_FALSE(fs::exists(kv::ai::ai_cache_path()));
}

TEST_F(AiCommands, FollowUpChecksComeInOrder) {
  StubSource stub;
  // Each call below meets one more condition than the one before, so the error shows which check
  // comes next.
  auto fu = [&](uint32_t node, json turns, const std::string& q) {
    return call(app_, "ai_followup", {{"id", node}, {"turns", turns}, {"question", q}});
  };
  EXPECT_EQ(fu(0, json::array(), "q").error, translate("ai.enableFirst"));
  ASSERT_TRUE(call(app_, "ai_set", {{"enabled", true}, {"provider", "claude-code"}}).ok);
  EXPECT_EQ(fu(0, json::array(), "q").error, translate("err.notScanned"));
  scan();
  EXPECT_EQ(fu(999, json::array(), "q").error, translate("err.noItem"));
  // The question is empty too, yet the missing explanation is reported first.
  EXPECT_EQ(fu(id("/data/odd"), json::array(), "").error, translate("ai.askFirst"));
  // A turn without its answer is refused while the arguments are read, before the check for an
  // explanation, which this item still lacks.
  auto bad = fu(id("/data/odd"), json::array({json{{"question", "q"}}}), "q");
  EXPECT_TRUE(bad.error.starts_with("invalid args `turns` for command `ai_followup`")) << bad.error;

  ASSERT_TRUE(call(app_, "ai_explain", {{"id", id("/data/odd")}}).ok);
  EXPECT_EQ(fu(id("/data/odd"), json::array(), " ").error, translate("ai.e.empty"));
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back({{"question", "q"}, {"answer", "a"}});
  // A conversation at its limit must be refused without asking the source, so the count may not
  // move.
  const int calls = stub.calls;
  EXPECT_EQ(fu(id("/data/odd"), ten, "q").error,
            "You have asked about this item 10 times. To ask more, clear the conversation first.");
  EXPECT_EQ(stub.calls, calls);

  testing::internal::CaptureStderr();
  // A turn can also be a pair in an array. One earlier turn makes this follow-up number 2 in the
  // log.
  auto ok = fu(id("/data/odd"), json::array({json::array({"q1", "a1"})}), "why?");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, "Because.");
  EXPECT_NE(stub.prompts.back().find("Source: an earlier AI explanation"), std::string::npos);
  EXPECT_NE(stub.prompts.back().find("User: q1\nAssistant: a1\n"), std::string::npos);
  EXPECT_NE(log.find("[ai] Claude Code follow-up 2 in "), std::string::npos) << log;
  EXPECT_NE(log.find(" s: 8 chars\n"), std::string::npos) << log;
}

TEST_F(AiCommands, FollowUpNamesABlockingProtectionButNotAWarning) {
  StubSource stub;
  ASSERT_TRUE(call(app_, "ai_set", {{"enabled", true}, {"provider", "gemini"}}).ok);
  struct Case {
    const char* root;
    const char* item;
    bool blocked;
  } cases[] = {{"/srv", "/srv/app", false}, {"/usr", "/usr/share/kvq-thing", true}};
  for (const auto& c : cases) {
    // Skips the root and its slash to get the relative path: "/srv/app" without its first 4 + 1
    // characters is "app", and the file becomes "app/f".
    kvtest::install_index(app_, kvtest::TreeBuilder(c.root)
                                    .file(std::string(c.item + std::strlen(c.root) + 1) + "/f", 10)
                                    .build());
    const uint32_t node = id(c.item);
    // A follow-up needs an explanation to start from. A built-in rule serves as one; only items
    // without a rule have to ask the source first.
    if (call(app_, "explain_item", {{"id", node}}).value["rule"].is_null()) {
      ASSERT_TRUE(call(app_, "ai_explain", {{"id", node}}).ok) << c.item;
    }
    auto r = call(app_, "ai_followup", {{"id", node}, {"turns", json::array()}, {"question", "q"}});
    ASSERT_TRUE(r.ok) << c.item << ": " << r.error;
    // Refers into the stub's vector, so it holds only until the next request adds a prompt.
    const std::string& prompt = stub.prompts.back();
    EXPECT_EQ(prompt.find("Delete check: deleting this item is blocked (") != std::string::npos,
              c.blocked)
        << c.item;
    EXPECT_EQ(prompt.find("This item is one of those cases.") != std::string::npos, true)
        << c.item;  // blocked, or the stub's answers say keep
  }
}

TEST_F(AiCommands, ANameThatIsNotUtf8IsAnsweredButNeverCached) {
  StubSource stub;
  ASSERT_TRUE(call(app_, "ai_set", {{"enabled", true}, {"provider", "gemini"}}).ok);
  kvtest::install_index(app_,
                        kvtest::TreeBuilder("/data").file("bad\xff/f", 10).file("ok/f", 5).build());
  auto cur = kv::current_index(app_);
  // Zero is the root's id, so it can stand for "not found" here.
  uint32_t bad = 0;
  {
    auto g = kv::lock_index(*cur->state, "test");
    // Compares raw bytes, because the name has no exact form as UTF-8 text.
    for (uint32_t i = 0; i < g.tree().node_count(); ++i)
      if (kv::node_path_bytes(g.tree(), i) == "/data/bad\xff") bad = i;
    kv::release_index_lock(g);
  }
  ASSERT_NE(bad, 0u);
  auto r = call(app_, "ai_explain", {{"id", bad}});
  ASSERT_TRUE(r.ok) << r.error;
  // The invalid byte is shown as the replacement character U+FFFD.
  EXPECT_EQ(r.value["matched"], "/data/bad\xef\xbf\xbd");
  const std::string cache = slurp(kv::ai::ai_cache_path());
  // Different invalid names can turn into the same replaced text, so a cached answer could be
  // shown for the wrong item. The sibling found below proves that the cache was written at all.
  EXPECT_EQ(cache.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_NE(cache.find("\"/data/ok\""), std::string::npos);
  EXPECT_TRUE(call(app_, "explain_item", {{"id", bad}}).value["ai"].is_null());
}

}  // namespace
