/*
 * Performs one blocking HTTP request through libcurl and returns a response or a typed error.
 * http_request hands libcurl a Sink, which on_header and on_body fill during curl_easy_perform;
 * what they recorded there then decides which error is reported. The body goes to memory, or to
 * out_file if one is named. A status such as 404 still counts as a response, so callers must check
 * status themselves.
 */
#include "core/os/http.h"

#include "core/os/fd.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/os/error.h"

namespace kv::os {
namespace {

// State shared by the callbacks and http_request for one transfer. A descriptor of 0 or more sends
// the body to the file and leaves body empty.
struct Sink {
  const HttpRequest* req = nullptr;
  std::string body;
  std::string headers;
  std::uint64_t received = 0;
  int fd = -1;
  bool too_large = false;
  bool aborted = false;
  int file_errno = 0;
};

// Any return value other than n makes libcurl stop the transfer, so the reason is noted in the
// Sink first.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t n = size * count;
  // received never exceeds max_body, so the subtraction cannot wrap, as adding n to received
  // could. With a limit of 100 and 90 received, a chunk of 20 is refused whole because 20 > 10.
  if (n > s->req->max_body - s->received) {
    s->too_large = true;
    return 0;
  }
  if (s->fd >= 0) {
    if (auto w = write_all(s->fd, std::string_view(data, n)); !w) {
      s->file_errno = w.error().code;
      return 0;
    }
  } else {
    s->body.append(data, n);
  }
  s->received += n;
  if (s->req->progress && !s->req->progress(s->received)) {
    s->aborted = true;
    return 0;
  }
  return n;
}

// Runs for the headers of every response, so after a redirect the text holds more than one header
// block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  s->headers.append(data, size * count);
  return size * count;
}

// The header list holds copies of keys; they are cleared before the memory goes back.
void free_headers(curl_slist* list) {
  for (curl_slist* p = list; p; p = p->next)
    if (p->data) explicit_bzero(p->data, strlen(p->data));
  curl_slist_free_all(list);
}

// call_once keeps threads that make their first request together from running libcurl's global
// setup at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& req) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpError{HttpErrorKind::Transfer, "could not start a transfer"});

  Sink sink;
  sink.req = &req;
  if (!req.out_file.empty()) {
    // O_TRUNC empties an existing file before the transfer begins, and a failed transfer removes
    // it.
    sink.fd = ::open(req.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sink.fd < 0) {
      curl_easy_cleanup(h);
      return std::unexpected(HttpError{HttpErrorKind::File, last_error().text});
    }
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // A POST of a large body would otherwise wait a second for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.allow_http ? "http,https" : "https");
  // Redirects must lead to https even when allow_http let the first request go out in the clear.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The library itself ignores this variable; the curl program honours it, and so do we.
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca)
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  // Stops libcurl from using signals for timeouts, which is unfit for a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.connect_timeout_s > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.connect_timeout_s);
  if (req.timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, req.timeout_s);
  // Refuses a body by its announced length before it is fetched; on_body enforces the limit when
  // no length was given. A larger max_body would turn negative in the cast.
  if (req.max_body <= static_cast<std::uint64_t>(LLONG_MAX))
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (req.method == "HEAD") {
    // NOBODY rather than a custom method name, or libcurl would wait for a body that a HEAD
    // response never has.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // The handle refers to this list, so it is freed only after the transfer and the cleanup.
  free_headers(headers);

  if (sink.fd >= 0) {
    // A delayed write error can surface at close; it counts only if nothing failed earlier.
    if (::close(sink.fd) != 0 && rc == CURLE_OK && sink.file_errno == 0) sink.file_errno = errno;
    if (rc != CURLE_OK || sink.file_errno != 0) ::unlink(req.out_file.c_str());
  }

  // Checked before rc, because a failed write reaches libcurl only as a refused chunk and its
  // message would hide the real cause.
  if (sink.file_errno != 0)
    return std::unexpected(HttpError{HttpErrorKind::File, os_error(sink.file_errno).text});
  if (rc != CURLE_OK) {
    HttpError e;
    // errbuf stays empty when libcurl has no detail to add, and the general text for the code is
    // used.
    e.message = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == ' '))
      e.message.pop_back();
    if (sink.too_large)
      e.kind = HttpErrorKind::TooLarge;
    else if (sink.aborted)
      e.kind = HttpErrorKind::Aborted;
    else if (rc == CURLE_FILESIZE_EXCEEDED)
      e.kind = HttpErrorKind::TooLargeLength;
    return std::unexpected(std::move(e));
  }
  HttpResponse out;
  out.status = status;
  out.body = std::move(sink.body);
  out.headers = std::move(sink.headers);
  return out;
}

}  // namespace kv::os
