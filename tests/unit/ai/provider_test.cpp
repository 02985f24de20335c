/*
 * Drives call_ai_api and run_ai_provider against a local fake provider and checks the answers, the
 * error texts and where the key ends up. The fixture starts a server for each test and points
 * CURL_CA_BUNDLE at its certificate, and the last part of the base address picks what the server
 * does, such as "good" or "slow". One test goes through the key store and then searches the
 * captured stderr, the process list and the test's files for the key. The schema test at the end
 * needs no server.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ai/prompts.h"
#include "core/ai/requests.h"
#include "core/ai/web_api.h"
#include "core/frame/i18n.h"
#include "support/fake_server.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace kv::ai;
using kv::translate;

const std::string kKey = "sk-MARKER-e41b07";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The command lines of every process of the machine that mention the marker.
std::vector<std::string> cmdlines_with_marker() {
  std::vector<std::string> hits;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Process folders have names made of digits alone, so entries such as "self" are passed over.
    // A process that ends before its cmdline is opened gives an empty string and so no hit.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = slurp(e.path() / "cmdline");
    if (cmd.find(kKey) != std::string::npos) hits.push_back(name);
  }
  return hits;
}

class ProviderApi : public ::testing::Test {
 protected:
  // The language is fixed to English because some tests compare with literal text such as "Cannot
  // reach Gemini: ". The certificate must be set after the server is up, and without it each HTTPS
  // call here would fail its certificate check.
  void SetUp() override {
    kv::set_current_language(kv::Language::En);
    server_ = std::make_unique<kvtest::FakeServer>(env_.path("srv"), "ai", false,
                                                   std::vector<std::string>{"FAKE_AI_KEY=" + kKey});
    ASSERT_TRUE(server_->ok()) << "the fake provider did not start";
    env_.set("CURL_CA_BUNDLE", server_->cert());
  }
  std::expected<std::string, std::string> call(AiProvider p, const std::string& c,
                                               bool followup = false, long limit = 20,
                                               const std::string& key = kKey) {
    return call_ai_api(p, key, server_->base() + "/" + c, prompt_, followup, limit);
  }
  // Members are destroyed in reverse order, so the server, which was given a folder inside env_,
  // goes before env_ does. Keep this order.
  kvtest::TempEnv env_;
  std::unique_ptr<kvtest::FakeServer> server_;
  std::string prompt_ = "Look at these:\n\n[\n  {\n    \"path\": \"/d/\\u00e9x\"\n  }\n]\n";
};

TEST_F(ProviderApi, AnswersFromTheTable) {
  const std::string none = translate("ai.noAnswerRetry");
  // Two providers and many failures share a few texts: a refusal, an array, malformed JSON and too
  // deep JSON all end in the same "no answer" message. Status 201 is an error too, with an empty
  // message, so being in the 2xx range is not enough.
  struct Case {
    AiProvider p;
    const char* c;
    bool followup;
    std::string want;  // "" = an answer object
  } cases[] = {
      {AiProvider::Gemini, "good", false, ""},
      {AiProvider::Claude, "good", false, ""},
      {AiProvider::Gemini, "good", true, ""},
      {AiProvider::Claude, "good", true, ""},
      {AiProvider::Claude, "twoparts", false, ""},
      {AiProvider::Gemini, "twoparts", false, ""},
      {AiProvider::Claude, "refusal", false, none},
      {AiProvider::Claude, "401", false, translate("ai.e.key", {{"p", "Claude"}, {"code", "401"}})},
      {AiProvider::Gemini, "403", false, translate("ai.e.key", {{"p", "Gemini"}, {"code", "403"}})},
      {AiProvider::Gemini, "429", false,
       translate("ai.e.429", {{"p", "Gemini"}, {"msg", "slow down"}})},
      {AiProvider::Claude, "500", false,
       translate("ai.e.status", {{"p", "Claude"}, {"code", "500"}, {"msg", "internal trouble"}})},
      {AiProvider::Claude, "201", false,
       translate("ai.e.status", {{"p", "Claude"}, {"code", "201"}, {"msg", ""}})},
      {AiProvider::Gemini, "array", false, none},
      {AiProvider::Claude, "malformed", false, none},
      {AiProvider::Gemini, "deep", false, none},
      {AiProvider::Claude, "big", false, translate("ai.e.tooLarge")},
  };
  for (const auto& c : cases) {
    auto r = call(c.p, c.c, c.followup);
    const std::string label = std::string(provider_id(c.p)) + "/" + c.c;
    if (c.want.empty()) {
      ASSERT_TRUE(r) << label << ": " << r.error();
      auto j = nlohmann::json::parse(*r);
      ASSERT_TRUE(j.is_object()) << label;
      // Handed back compact with members in byte order, whatever the source wrote.
      EXPECT_EQ(*r, j.dump()) << label;
      // A follow-up is answered under "answer", a first question under "answers" with one entry
      // for each path.
      EXPECT_TRUE(j.contains(c.followup ? "answer" : "answers")) << label << *r;
      if (!c.followup) {
        EXPECT_EQ(j["answers"][0]["path"], "/d/\xc3\xa9x") << label;
      }
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.want) << label;
    }
  }
  // A base address ending in slashes gives no doubled slash (the server checks the path).
  EXPECT_TRUE(
      call_ai_api(AiProvider::Claude, kKey, server_->base() + "/good//", prompt_, false, 20));
}

TEST_F(ProviderApi, SlowAndDroppedAnswersAreConnectionFailures) {
  auto slow = call(AiProvider::Gemini, "slow", false, 2);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Cannot reach Gemini: ")) << slow.error();
  // Something must follow the prefix, so that the user also learns the reason.
  EXPECT_NE(slow.error(), "Cannot reach Gemini: ");
  auto drop = call(AiProvider::Claude, "drop");
  ASSERT_FALSE(drop);
  EXPECT_TRUE(drop.error().starts_with("Cannot reach Claude: ")) << drop.error();
}

TEST_F(ProviderApi, TheKeyGoesOnlyToATrustedHttpsServer) {
  kvtest::FakeServer plain(env_.path("plain"), "ai", true, {"FAKE_AI_KEY=" + kKey});
  ASSERT_TRUE(plain.ok());
  auto http = call_ai_api(AiProvider::Claude, kKey, plain.base(false) + "/good", prompt_, false, 5);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), translate("ai.e.https"));
  // An empty request list shows that the plain address was refused before anything was sent, not
  // after a failed try.
  EXPECT_TRUE(plain.requests().empty());

  // A line break inside a header value would start a new header, here "x-evil: 1", so such a key
  // has to be turned down before the request is built.
  auto bad_key = call(AiProvider::Claude, "good", false, 5, "sk-1\r\nx-evil: 1");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), translate("ai.e.keyChars"));

  // The system's bundle does not hold the fake server's certificate, so the handshake fails before
  // any HTTP request. The last check covers the bad key as well: neither call left a request on
  // server_.
  env_.set("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
  auto untrusted = call(AiProvider::Gemini, "good", false, 5);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Cannot reach Gemini: ")) << untrusted.error();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ProviderApi, RunThroughTheKeyStoreLeavesTheKeyNowhere) {
  env_.unset("DBUS_SESSION_BUS_ADDRESS");
  env_.set("KV_MARLHOFT_AI_BASE_URL", server_->base() + "/good");
  // Nothing is stored yet, so the run must stop with the "no key" text although the server is
  // reachable.
  auto missing = run_ai_provider(AiProvider::Gemini, prompt_, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), translate("ai.noKey", {{"p", "Gemini"}}));

  Keys k;
  k.gemini = kKey;
  ASSERT_TRUE(save_ai_keys(k));
  // No assertion that can leave the test stands between here and the end of the capture, otherwise
  // stderr would stay redirected.
  testing::internal::CaptureStderr();
  std::vector<std::string> seen;
  // The scan runs beside the slow call, to look at command lines while a request carrying the key
  // may be open. The join must come before seen is read, since the thread writes it.
  std::thread watch([&] { seen = cmdlines_with_marker(); });
  env_.set("KV_MARLHOFT_AI_BASE_URL", server_->base() + "/slow");
  auto slow = call_ai_api(AiProvider::Gemini, kKey, server_->base() + "/slow", prompt_, false, 2);
  watch.join();
  env_.set("KV_MARLHOFT_AI_BASE_URL", server_->base() + "/good");
  auto r = run_ai_provider(AiProvider::Gemini, prompt_, false);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(cmdlines_with_marker().empty());
  for (auto& e : fs::recursive_directory_iterator(env_.root())) {
    if (!e.is_regular_file() || e.path().filename() == "ai-keys.bin") continue;
    EXPECT_EQ(slurp(e.path()).find(kKey), std::string::npos) << e.path();
  }
  // The server saw the key (it answered), and its log keeps only the verdict.
  auto reqs = server_->requests();
  ASSERT_FALSE(reqs.empty());
  bool verdict = false;
  // The last request is the one made by run_ai_provider. If the header is absent, verdict stays
  // false and the test fails.
  for (auto& h : reqs.back()["headers"])
    if (h[0] == "x-goog-api-key") verdict = h[1] == "<key ok>";
  EXPECT_TRUE(verdict);
}

TEST(ProviderSchema, GeminiLosesEveryAdditionalProperties) {
  auto s = answer_schema(false);
  size_t n = 0;
  for (size_t at = 0; (at = s.dump().find("additionalProperties", at)) != std::string::npos; ++at)
    ++n;
  // Counting first proves that there is something to strip; otherwise the next search would pass
  // on a schema that never had the word. The six required names show that the rest of the schema
  // survives.
  EXPECT_EQ(n, 2u);
  strip_additional_properties(s);
  EXPECT_EQ(s.dump().find("additionalProperties"), std::string::npos);
  EXPECT_EQ(s["properties"]["answers"]["items"]["required"].size(), 6u);
}

}  // namespace
