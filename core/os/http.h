// HTTPS requests made in process, for the AI web APIs and the update fetch. TLS verification is
// always on; the CA file is the one CURL_CA_BUNDLE names when set, else the system's.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kv::os {

struct HttpRequest {
  std::string url;
  // "GET", "POST" (sends `body`) or "HEAD" (no body is read).
  std::string method = "GET";
  // Whole header lines, "name: value". Secrets may sit here: the layer wipes its copies.
  std::vector<std::string> headers;
  std::string body;
  // The first address may be http as well as https (the caller decides which hosts it admits).
  bool allow_http = false;
  // 0: a redirect answer is returned as it stands. Otherwise at most this many are followed,
  // each only to an https address.
  int max_redirects = 0;
  // Whole seconds; 0 leaves the library's default (connect) or no limit (overall).
  long connect_timeout_s = 0;
  long timeout_s = 0;
  // Most body bytes accepted, counted as they arrive; an announced larger length stops the
  // transfer before any body is read.
  std::uint64_t max_body = UINT64_MAX;
  // When set, the body goes to this file (created or truncated) instead of memory; the file
  // is removed when the request fails.
  std::string out_file;
  // Called with the body bytes received so far, after each piece; false stops the transfer.
  std::function<bool(std::uint64_t)> progress;
};

struct HttpResponse {
  long status = 0;
  // Empty when the body went to a file.
  std::string body;
  // Every header line of every response of the redirect chain, in order, as the server sent
  // them (each ending in its own line break).
  std::string headers;
};

enum class HttpErrorKind {
  Transfer,        // no usable answer: connection, TLS, time limit, protocol refused
  TooLarge,        // the body passed max_body while it arrived
  TooLargeLength,  // the server announced a length above max_body
  Aborted,         // the progress callback stopped the transfer
  File,            // the output file could not be written
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  // The library's description (or the system's text for a file error); never holds a header.
  std::string message;
};

// Blocks until the transfer ends. An address outside the allowed schemes fails as Transfer
// without any connection being made.
std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request);

}  // namespace kv::os
