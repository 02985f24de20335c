/*
 * Sends the updater's requests through the replaceable transport and turns what comes back into a
 * body, a file, a length or a translated message. Both request paths check the address first and
 * then fill a FetchCall. A failed download explains itself and removes its output file, whereas
 * the size probe just gives no value, since an update can go on without a known length.
 */
#include "core/update/fetch.h"

#include <charconv>
#include <chrono>

#include "core/frame/i18n.h"
#include "core/os/entries.h"
#include "core/update/update_settings.h"

namespace kv::update {
namespace {

std::string trim_ascii(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool starts_https(std::string_view url) {
  std::string u = trim_ascii(url);
  for (char& c : u)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return u.size() >= 8 && u.starts_with("https://");
}

std::string server_fault(const std::string& why) {
  std::string t = trim_ascii(why);
  if (t.empty()) return translate("upd.e.noServer");
  return translate("upd.e.noServerWhy", {{"err", t}});
}

}  // namespace

std::expected<std::string, std::string> fetch(std::string_view url, long timeout_s,
                                              uint64_t max_bytes, const std::string& out_file,
                                              std::function<void(uint64_t)> progress) {
  if (auto ok = check_update_url(url); !ok) return std::unexpected(ok.error());
  FetchCall call;
  call.url = std::string(url);
  // An address that is not https gets this far only if check_update_url let it pass.
  call.allow_http = !starts_https(url);
  call.timeout_s = timeout_s;
  call.max_body = max_bytes;
  call.out_file = out_file;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last{};
  bool reported = false;
  if (progress) {
    call.progress = [&](uint64_t done) {
      auto now = Clock::now();
      // The flag lets the first report through whatever the clock reads; after that, reports less
      // than 200 ms after the last one are dropped.
      if (!reported || now - last >= std::chrono::milliseconds(200)) {
        reported = true;
        last = now;
        progress(done);
      }
    };
  }
  auto reply = update_transport()(call);
  auto drop_file = [&] {
    if (!out_file.empty()) (void)os::remove_file(out_file);
  };
  if (!reply) {
    drop_file();
    const FetchFailure& f = reply.error();
    switch (f.kind) {
      case FetchFailure::TooLargeLength:
        return std::unexpected(translate("upd.e.tooBigStop"));
      case FetchFailure::TooLarge:
        // Without an announced length the body is stopped one byte past the limit.
        return std::unexpected(translate(out_file.empty() ? "upd.e.infoBig" : "upd.e.tooBigStop"));
      case FetchFailure::File:
        return std::unexpected(translate("upd.e.curl", {{"e", f.message}}));
      case FetchFailure::Transfer:
        return std::unexpected(server_fault(f.message));
    }
  }
  // An HTTP error arrives as a normal reply, so the server's error page may already be in the
  // output file and has to go too.
  if (reply->status >= 400) {
    drop_file();
    return std::unexpected(
        server_fault("The requested URL returned error: " + std::to_string(reply->status)));
  }
  if (!out_file.empty()) {
    // The throttle may have swallowed the last report, so the finished file's size is sent as the
    // closing one.
    if (progress) progress(os::file_size(out_file).value_or(0));
    return std::string();
  }
  // Holds the limit for a body in memory even if the transport in place did not stop at it.
  if (reply->body.size() > max_bytes) return std::unexpected(translate("upd.e.infoBig"));
  return std::move(reply->body);
}

// Lines without a usable number are passed over and the search goes on: "Content-Length: +42"
// gives 42, while "12a", an empty value or a number beyond 64 bits is skipped.
std::optional<uint64_t> content_length_in(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = trim_ascii(line.substr(0, colon));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name != "content-length") continue;
    std::string value = trim_ascii(line.substr(colon + 1));
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && p == digits.data() + digits.size()) return n;
  }
  return std::nullopt;
}

std::optional<uint64_t> content_length(std::string_view url) {
  if (!check_update_url(url)) return std::nullopt;
  FetchCall call;
  call.url = std::string(url);
  call.allow_http = !starts_https(url);
  call.head = true;
  call.timeout_s = kManifestSeconds;
  // An announced length above max_body would end the request as a failure, and the probe wants
  // that number however large it is.
  call.max_body = UINT64_MAX;
  auto reply = update_transport()(call);
  if (!reply || reply->status >= 400) return std::nullopt;
  return content_length_in(reply->headers);
}

}  // namespace kv::update
