// A small HTTP/1.1 server on loopback for the test bridge: one thread per connection,
// keep-alive, fixed-length bodies only, and connections a handler can keep open to stream.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvbridge {

struct Request {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // percent-decoded path
  std::string query;                                         // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The value of the header, or nullopt. A repeated header counts as absent-and-refused by
  // callers that need it unique, so this reports how many there were.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A connection taken over by a handler (server-sent events). write() answers false once the
// peer has gone.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  bool write(std::string_view data);

 private:
  int fd_;
};

// What a handler does with a request: answer it, or keep the connection and stream on it
// until the function returns (the connection is then closed).
struct Outcome {
  Response response;
  std::function<void(Stream&)> stream;  // set: response holds the head, body is ignored
};

using RequestHandler = std::function<Outcome(const Request&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1 on a free port chosen by the kernel.
  bool listen_loopback(std::string* error);
  uint16_t port() const { return port_; }
  // Accepts connections until the process ends.
  [[noreturn]] void serve(RequestHandler handler);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Pure parts, exposed for tests.
std::optional<std::string> percent_decode(std::string_view s);
const char* status_text(int status);
std::string response_head(const Response& r, size_t content_length, bool keep_alive,
                          bool streaming);

}  // namespace kvbridge
