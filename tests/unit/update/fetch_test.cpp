// The updater's requests over a stand-in transport: limits, messages and the size probe.
#include <gtest/gtest.h>

#include <fstream>

#include "core/frame/i18n.h"
#include "core/update/fetch.h"
#include "support/temp_env.h"

namespace {

using kv::update::FetchCall;
using kv::update::FetchFailure;
using kv::update::FetchReply;

struct TransportSwap {
  kv::update::Transport saved = kv::update::update_transport();
  explicit TransportSwap(kv::update::Transport t) { kv::update::update_transport() = std::move(t); }
  ~TransportSwap() { kv::update::update_transport() = saved; }
};

TEST(Fetch, LimitsAndServerFaultsGiveTheUpdaterMessages) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  std::vector<FetchCall> seen;
  TransportSwap swap([&](const FetchCall& c) -> std::expected<FetchReply, FetchFailure> {
    seen.push_back(c);
    // A body of exactly the allowed size is still accepted; the limit is inclusive.
    if (c.url.ends_with("/exact")) return FetchReply{200, std::string(c.max_body, 'x'), ""};
    // This one failure yields two messages: with no output file it speaks of the update
    // information, with one it speaks of the update file. A length announced as too large gives
    // the file message even without an output file.
    if (c.url.ends_with("/over")) return std::unexpected(FetchFailure{FetchFailure::TooLarge, ""});
    if (c.url.ends_with("/announced"))
      return std::unexpected(FetchFailure{FetchFailure::TooLargeLength, ""});
    if (c.url.ends_with("/404")) return FetchReply{404, "nope", ""};
    // The detail is trimmed before it goes into the parentheses. When it is empty, as in the next
    // case, the parentheses are left out altogether.
    if (c.url.ends_with("/down"))
      return std::unexpected(FetchFailure{FetchFailure::Transfer, " Could not connect \n"});
    if (c.url.ends_with("/silent"))
      return std::unexpected(FetchFailure{FetchFailure::Transfer, ""});
    return FetchReply{200, "ok", ""};
  });
  struct Case {
    std::string url;
    std::string out_file;
    std::string want;  // "" success
  } cases[] = {
      {"https://h/exact", "", ""},
      {"https://h/over", "", "The update information is too big"},
      {"https://h/over", env.path("f"),
       "The update file is bigger than allowed; the download was stopped"},
      {"https://h/announced", "",
       "The update file is bigger than allowed; the download was stopped"},
      {"https://h/404", "",
       "Cannot reach the update server (The requested URL returned error: 404)"},
      {"https://h/down", "", "Cannot reach the update server (Could not connect)"},
      {"https://h/silent", "", "Cannot reach the update server"},
      {"http://example.com/x", "", "The update source must be an https address"},
  };
  for (const auto& c : cases) {
    seen.clear();
    // A partial file is put in place beforehand, so the check below shows that a failed fetch
    // removes what an interrupted transfer left behind.
    if (!c.out_file.empty()) std::ofstream(c.out_file) << "partial";
    auto r = kv::update::fetch(c.url, 10, 1048576, c.out_file);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.url;
    if (!c.out_file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.out_file)) << c.url;
    }
    // The row with the plain http address must be turned down before the transport is asked, so
    // nothing may have been recorded since the clear at the top of the loop.
    if (c.want.find("https address") != std::string::npos) {
      EXPECT_TRUE(seen.empty());
    }
  }
  // The request's own limits, and http only for a local first address.
  seen.clear();
  // The spaces around the address are ignored when deciding whether plain http is allowed, yet the
  // transport receives the address unchanged.
  ASSERT_TRUE(kv::update::fetch(" http://localhost:1/m ", 10, 1048576));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, " http://localhost:1/m ");
  EXPECT_TRUE(seen[0].allow_http);
  EXPECT_EQ(seen[0].timeout_s, 10);
  EXPECT_EQ(seen[0].max_body, 1048576u);
  seen.clear();
  // The scheme is recognised despite the leading space and the capitals, and an https start does
  // not permit http later on.
  ASSERT_TRUE(kv::update::fetch(" HTTPS://h/m", 10, 5));
  EXPECT_FALSE(seen[0].allow_http);
}

TEST(Fetch, ProgressEndsWithTheFileSize) {
  kvtest::TempEnv env;
  const std::string out = env.path("dl");
  TransportSwap swap([&](const FetchCall& c) -> std::expected<FetchReply, FetchFailure> {
    // With an output file the transport writes the body itself. It flushes each piece before
    // reporting it, so the size on disk matches the reported count.
    std::ofstream f(c.out_file, std::ios::binary);
    for (int i = 1; i <= 1000; ++i) {
      f << std::string(10, 'x');
      f.flush();
      c.progress(static_cast<uint64_t>(i) * 10);
    }
    return FetchReply{200, "", ""};
  });
  std::vector<uint64_t> got;
  ASSERT_TRUE(
      kv::update::fetch("https://h/i", 600, 1 << 20, out, [&](uint64_t n) { got.push_back(n); }));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Thinning may drop reports on the way but not the last total: 1000 pieces of 10 bytes must end
  // at 10000.
  EXPECT_EQ(got.back(), 10000u);
  EXPECT_LT(got.size(), 20u);  // thinned to one report per 200 ms
}

TEST(Fetch, SizeProbeTakesTheFirstValidLengthOfTheChain) {
  struct Case {
    const char* headers;
    std::optional<uint64_t> want;
  } cases[] = {
      {"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\ncontent-LENGTH: "
       "5000\r\n\r\n",
       0},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\nContent-Length: 42\r\n\r\n", 42},
      {"HTTP/1.1 200 OK\r\nContent-Length:  +7 \r\n", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\nno colon line\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv::update::content_length_in(c.headers), c.want) << c.headers;

  std::vector<FetchCall> seen;
  TransportSwap swap([&](const FetchCall& c) -> std::expected<FetchReply, FetchFailure> {
    seen.push_back(c);
    if (c.url.ends_with("/gone"))
      return FetchReply{404, "", "HTTP/1.1 404\r\nContent-Length: 3\r\n"};
    return FetchReply{200, "", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n"};
  });
  EXPECT_EQ(kv::update::content_length("https://h/x"), 12u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head);
  // The reply does carry a length of 3, but that is the size of an error page, so a 404 gives no
  // size.
  EXPECT_EQ(kv::update::content_length("https://h/gone"), std::nullopt);
  EXPECT_EQ(kv::update::content_length("http://example.com/x"), std::nullopt);
  // Still two requests: the plain http address was refused without a third.
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
