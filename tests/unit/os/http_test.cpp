/*
 * Sends requests through http_request to a fake server on this machine and checks either the
 * answer or the kind of error. SetUp starts a fresh https server for each test and points
 * CURL_CA_BUNDLE at its certificate, so requests built by get() are accepted. Tests that need
 * plain http start a second server in a folder of its own. The servers' own lists of requests show
 * whether a refused call sent something before it failed.
 */
#include "core/os/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fake_server.h"
#include "support/temp_env.h"

namespace {

using kv::os::http_request;
using kv::os::HttpErrorKind;
using kv::os::HttpRequest;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kvtest::FakeServer>(env_.path("srv"));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without checking it.
    ASSERT_TRUE(server_->ok()) << "the fake server did not start";
    env_.set("CURL_CA_BUNDLE", server_->cert());
  }
  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server_->base() + path;
    r.timeout_s = 20;
    return r;
  }
  // Declared before server_ and so destroyed after it: the server works in a folder that comes
  // from env_.
  kvtest::TempEnv env_;
  std::unique_ptr<kvtest::FakeServer> server_;
};

TEST_F(HttpTest, PostCarriesHeadersAndExactBody) {
  HttpRequest r = get("/echo");
  r.method = "POST";
  // The key's value is the four characters k"\1; a layer that quoted or escaped headers would
  // change them.
  r.headers = {"content-type: application/json", "x-api-key: k\"\\1"};
  r.body = "{\"a\":\"\xc3\xa9\"}";
  auto res = http_request(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  auto echo = nlohmann::json::parse(res->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], r.body);
  bool key = false;
  for (auto& h : echo["headers"]) {
    if (h[0] == "x-api-key") key = h[1] == "k\"\\1";
    // libcurl can add an Expect header to a POST by itself, which would make the client wait for
    // an interim answer before sending the body.
    EXPECT_NE(h[0], "Expect");
  }
  EXPECT_TRUE(key);
  EXPECT_NE(res->headers.find("HTTP/1."), std::string::npos);
}

TEST_F(HttpTest, RefusesPlainHttpAndUntrustedCertificateBeforeSendingAnything) {
  kvtest::FakeServer plain(env_.path("plain"), "basic", true);
  ASSERT_TRUE(plain.ok());
  HttpRequest r;
  r.url = plain.base(false) + "/echo";
  r.headers = {"x-api-key: secret-marker"};
  auto res = http_request(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Transfer);
  EXPECT_TRUE(plain.requests().empty());

  // The same server trusted as http only when the caller says so.
  r.allow_http = true;
  // Only the flag differs from the refused call, so that refusal came from the scheme and not from
  // a dead server.
  EXPECT_TRUE(http_request(r));

  // The fake server's certificate is not in the system's bundle. The new value must count even
  // though http_request has already run twice in this process.
  env_.set("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
  auto bad = http_request(get("/echo"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::Transfer);
  EXPECT_FALSE(bad.error().message.empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpTest, BodyCapCountsArrivingBytes) {
  // A cap of 1000 lets 1000 bytes through and refuses 1001. With a declared length the refusal is
  // TooLargeLength; in chunks no length is announced, so the count of arrived bytes gives
  // TooLarge.
  struct Case {
    std::string path;
    std::uint64_t cap;
    std::optional<HttpErrorKind> err;
  } cases[] = {
      {"/bytes/1000", 1000, std::nullopt},
      {"/bytes/1000?chunked", 1000, std::nullopt},
      {"/bytes/1001", 1000, HttpErrorKind::TooLargeLength},
      {"/bytes/1001?chunked", 1000, HttpErrorKind::TooLarge},
      {"/bytes/300000?close", 200000, HttpErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(c.path);
    r.max_body = c.cap;
    auto res = http_request(r);
    if (!c.err) {
      ASSERT_TRUE(res) << c.path << ": " << res.error().message;
      EXPECT_EQ(res->body.size(), c.cap) << c.path;
    } else {
      ASSERT_FALSE(res) << c.path;
      EXPECT_EQ(res.error().kind, *c.err) << c.path;
    }
  }
}

TEST_F(HttpTest, RedirectsOnlyWhenAskedAndOnlyToHttps) {
  const std::string target = server_->base() + "/bytes/5";
  HttpRequest r = get("/redirect/302?to=" + target);
  // With redirects left at their default the 302 is itself the result, not an error.
  auto off = http_request(r);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 302);

  r.max_redirects = 5;
  auto on = http_request(r);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->status, 200);
  EXPECT_EQ(on->body, "xxxxx");
  // Both answers' header blocks are kept, in order.
  auto first = on->headers.find(" 302");
  auto second = on->headers.find(" 200");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);

  kvtest::FakeServer plain(env_.path("plain"), "basic", true);
  ASSERT_TRUE(plain.ok());
  // max_redirects is still 5, so what fails here is the step down from https to http.
  r.url = server_->base() + "/redirect/302?to=" + plain.base(false) + "/echo";
  auto down = http_request(r);
  ASSERT_FALSE(down);
  EXPECT_TRUE(plain.requests().empty());

  r.url = plain.base(false) + "/redirect/302?to=" + plain.base(false) + "/echo";
  r.allow_http = true;
  ASSERT_FALSE(http_request(r));
  // The one request is the redirect itself. allow_http covers the address the caller gave, not a
  // redirect's target, so /echo is never asked for.
  EXPECT_EQ(plain.requests().size(), 1u);
}

TEST_F(HttpTest, HeadReadsNoBody) {
  HttpRequest r = get("/length/5000");
  r.method = "HEAD";
  auto res = http_request(r);
  ASSERT_TRUE(res) << res.error().message;
  // The answer announces 5000 bytes that never come; a client waiting for them would run into the
  // time limit.
  EXPECT_TRUE(res->body.empty());
  EXPECT_NE(res->headers.find("Content-Length: 5000"), std::string::npos);
}

TEST_F(HttpTest, TimeLimitAndDroppedConnectionAreTransferErrors) {
  HttpRequest slow = get("/slow/5");
  slow.timeout_s = 1;
  auto a = http_request(slow);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, HttpErrorKind::Transfer);

  auto b = http_request(get("/drop"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, HttpErrorKind::Transfer);
}

TEST_F(HttpTest, FileTargetReportsProgressAndIsRemovedOnFailure) {
  const std::string out = env_.path("out.bin");
  HttpRequest r = get("/bytes/200000?chunked");
  r.out_file = out;
  std::uint64_t last = 0;
  int calls = 0;
  r.progress = [&](std::uint64_t n) {
    EXPECT_GE(n, last);
    last = n;
    ++calls;
    return true;
  };
  auto res = http_request(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(std::filesystem::file_size(out), 200000u);
  EXPECT_EQ(last, 200000u);
  EXPECT_GT(calls, 1);

  // The file of the successful call is still there, so its absence afterwards shows that the
  // failed call removed it.
  r.max_body = 100000;
  r.progress = nullptr;
  auto big = http_request(r);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpErrorKind::TooLarge);
  EXPECT_FALSE(std::filesystem::exists(out));

  // Lifts the cap, so that only the callback's false, given once 50000 bytes are reached, can end
  // the transfer.
  r.max_body = UINT64_MAX;
  r.progress = [](std::uint64_t n) { return n < 50000; };
  auto stopped = http_request(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Aborted);
  EXPECT_FALSE(std::filesystem::exists(out));

  r.out_file = env_.path("no/such/folder/out.bin");
  auto nofile = http_request(r);
  ASSERT_FALSE(nofile);
  EXPECT_EQ(nofile.error().kind, HttpErrorKind::File);
}

}  // namespace
