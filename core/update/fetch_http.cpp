/*
 * Carries out the updater's requests with the program's own HTTP client. The request is copied
 * field by field with fixed redirect and connect limits, and the client's errors are mapped to the
 * kinds that fetch words its messages by.
 */
#include "core/os/http.h"
#include "core/update/fetch.h"

namespace kv::update {
namespace {

std::expected<FetchReply, FetchFailure> over_http(const FetchCall& c) {
  os::HttpRequest r;
  r.url = c.url;
  r.method = c.head ? "HEAD" : "GET";
  r.allow_http = c.allow_http;
  r.max_redirects = 5;
  r.connect_timeout_s = 5;
  r.timeout_s = c.timeout_s;
  r.max_body = c.max_body;
  r.out_file = c.out_file;
  if (c.progress)
    r.progress = [&c](std::uint64_t n) {
      c.progress(n);
      return true;
    };
  auto got = os::http_request(r);
  if (!got) {
    FetchFailure f;
    switch (got.error().kind) {
      case os::HttpErrorKind::TooLarge:
        f.kind = FetchFailure::TooLarge;
        break;
      case os::HttpErrorKind::TooLargeLength:
        f.kind = FetchFailure::TooLargeLength;
        break;
      case os::HttpErrorKind::File:
        f.kind = FetchFailure::File;
        break;
      // Every other kind counts as a transfer fault, which fetch reports as trouble with the
      // server.
      default:
        f.kind = FetchFailure::Transfer;
        break;
    }
    f.message = got.error().message;
    return std::unexpected(std::move(f));
  }
  return FetchReply{got->status, std::move(got->body), std::move(got->headers)};
}

}  // namespace

Transport& update_transport() {
  // Left undestroyed, so a thread still running at exit finds it intact.
  static auto* t = new Transport(over_http);
  return *t;
}

}  // namespace kv::update
