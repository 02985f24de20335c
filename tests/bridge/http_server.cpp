/*
 * Serves HTTP/1.x on a loopback port with one detached thread per connection. Each thread parses a
 * request out of a buffer, passes it to the shared handler and sends the reply, repeating until
 * the peer leaves, asks to close or sends something refused. Bytes received beyond one request
 * stay in the buffer for the next. A handler may return a stream function instead of a plain
 * reply, which then owns the connection until it returns. listen_loopback() must succeed before
 * serve(), which does not return.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kvbridge {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 256u * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is stripped only at the end, where a line ending may have left one.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// send() may take only part of the data, so the loop continues with the remainder. MSG_NOSIGNAL
// makes a closed peer show up as an error here instead of a signal that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Announces "Connection: close"; callers must then return false so that serve_connection() really
// closes.
void send_plain(int fd, int status, std::string_view text) {
  Response r;
  r.status = status;
  r.body = std::string(text);
  send_all(fd, response_head(r, r.body.size(), false, false) + r.body);
}

// Reads one request from the connection. Answers false when the peer closed or sent
// something this server will not take (it has then already answered, where it could).
bool read_request(int fd, std::string& buf, Request& req) {
  size_t head_end;
  for (;;) {
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos && head_end <= kMaxHead) break;
    // Either the head is complete but too long, or the limit has passed with no end in sight.
    // Without the second case a peer could make the buffer grow forever.
    if (head_end != std::string::npos || buf.size() > kMaxHead) {
      send_plain(fd, 431, "request head too large");
      return false;
    }
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  // A view into buf, valid only while buf is unchanged. What is needed must be copied into req
  // before the erase below.
  std::string_view head(buf.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target "/a". A
  // line with fewer than two spaces leaves sp2 at npos and is refused.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 7) != "HTTP/1.") {
    send_plain(fd, 400, "malformed request line");
    return false;
  }
  req = Request{};
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (req.target.empty() || req.target[0] != '/') {
    send_plain(fd, 400, "malformed request target");
    return false;
  }
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path. The query
  // itself is kept encoded for query_param().
  size_t q = req.target.find('?');
  auto decoded = percent_decode(std::string_view(req.target).substr(0, q));
  if (!decoded) {
    send_plain(fd, 400, "malformed request target");
    return false;
  }
  req.path = std::move(*decoded);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      send_plain(fd, 400, "malformed header");
      return false;
    }
    // Names are stored in lower case, so lookups must pass lower-case names. Repeated headers are
    // kept as separate entries, which header_count() relies on.
    req.headers.emplace_back(lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  // Removes the head and its 4-byte terminator, leaving buf to start at the body.
  buf.erase(0, head_end + 4);

  // Refused because only a Content-Length says here where the body ends; guessing would read body
  // bytes as the next request.
  if (req.header("transfer-encoding")) {
    send_plain(fd, 501, "chunked request bodies are not supported");
    return false;
  }
  size_t length = 0;
  if (req.header_count("content-length") > 1) {
    send_plain(fd, 400, "repeated content-length");
    return false;
  }
  if (auto cl = req.header("content-length")) {
    // At most 12 digits keeps std::stoull from overflowing or throwing. Signs and spaces are
    // refused too.
    if (cl->empty() || cl->size() > 12 ||
        cl->find_first_not_of("0123456789") != std::string::npos) {
      send_plain(fd, 400, "bad content-length");
      return false;
    }
    length = std::stoull(*cl);
    if (length > kMaxBody) {
      send_plain(fd, 413, "request body too large");
      return false;
    }
  }
  // The go-ahead is sent only when part of the body is still to come; a client that asked for it
  // may hold the body back until then.
  if (length > buf.size()) {
    auto expect = req.header("expect");
    if (expect && lower(*expect) == "100-continue" &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return false;
  }
  while (buf.size() < length) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  req.body = buf.substr(0, length);
  // What remains belongs to the next request on this connection.
  buf.erase(0, length);
  return true;
}

// Owns the descriptor and closes it once, after the loop, whichever way the loop ends.
void serve_connection(int fd, const RequestHandler& handler) {
  std::string buf;
  Request req;
  while (read_request(fd, buf, req)) {
    Outcome out = handler(req);
    if (out.stream) {
      // A stream has no Content-Length, so closing the connection is what marks its end. That is
      // why the loop is left afterwards even if the peer wanted to keep it open.
      if (send_all(fd, response_head(out.response, 0, false, true))) {
        Stream s(fd);
        out.stream(s);
      }
      break;
    }
    auto conn = req.header("connection");
    bool keep = !(conn && lower(*conn) == "close");
    bool head_only = req.method == "HEAD";
    // A HEAD reply states the length the body would have had but leaves the body out.
    std::string msg = response_head(out.response, out.response.body.size(), keep, false);
    if (!head_only) msg += out.response.body;
    if (!send_all(fd, msg) || !keep) break;
  }
  ::close(fd);
}

}  // namespace

// Gives the first match; callers that must rule out repeats ask header_count() as well.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

size_t Request::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers)
    if (k == name) ++n;
  return n;
}

// In "a=1&token=xy" the first part does not match and the second gives "xy". A name without "="
// gives an empty string, while a value with a broken escape gives nullopt, as if absent. Names are
// compared undecoded.
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) {
      if (eq == std::string_view::npos) return std::string();
      return percent_decode(part.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k != "cookie") continue;
    std::string_view c = v;
    while (!c.empty()) {
      size_t semi = c.find(';');
      // Cookies are separated by "; ", so the space has to go before the names are compared.
      std::string_view part = trim(c.substr(0, semi));
      c = semi == std::string_view::npos ? std::string_view{} : c.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name)
        return std::string(part.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// False means the peer can no longer be written to; a stream function should then return so that
// the connection is closed.
bool Stream::write(std::string_view data) { return send_all(fd_, data); }

// "%2F" gives 2 * 16 + 15 = 47, a slash. A plus sign stays a plus, and an escape that is cut short
// or not hex fails the whole text.
std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

const char* status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Header values are written as given, so they must not contain line breaks. A streaming head
// leaves out the length and announces the close, whatever keep_alive says.
std::string response_head(const Response& r, size_t content_length, bool keep_alive,
                          bool streaming) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + status_text(r.status) + "\r\n";
  if (!r.content_type.empty()) h += "Content-Type: " + r.content_type + "\r\n";
  h += "Cache-Control: no-store\r\n";
  h += "X-Content-Type-Options: nosniff\r\n";
  for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
  if (!streaming) h += "Content-Length: " + std::to_string(content_length) + "\r\n";
  h += (keep_alive && !streaming) ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// Failures are described through error, which must not be null.
bool HttpServer::listen_loopback(std::string* error) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free one; getsockname() below reads back which it was.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

void HttpServer::serve(RequestHandler handler) {
  // The detached threads use it through a plain pointer and may call it at the same time, so the
  // handler has to cope with concurrent calls.
  auto* h = new RequestHandler(std::move(handler));  // lives as long as the process
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or a dropped peer: wait a little instead of spinning.
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Bound to loopback already; a peer from elsewhere would mean the socket is not ours.
    if (peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      ::close(c);
      continue;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The descriptor passes to the thread, which closes it. A connection held open by an event
    // stream therefore does not block others.
    std::thread([c, h] { serve_connection(c, *h); }).detach();
  }
}

}  // namespace kvbridge
