/*
 * Answers the test page's HTTP requests by turning them into command calls, event streams, page
 * files and test hooks. A request enters through handle(), which checks host and origin, lets an
 * index request trade the token in its address for a cookie, and demands the token of the rest
 * before choosing a route by path. Requests can arrive on several threads at once, so the event
 * clients, the dialog queues with their log, and the injected failures are guarded by separate
 * mutexes. A published event is queued per open stream, and the thread serving that stream writes
 * it out.
 */
#include "bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/dispatch.h"

namespace kvbridge {
namespace {

constexpr const char* kCookie = "kv_token";
constexpr const char* kTokenHeader = "x-kv-token";
// A command's answer is waited for at most this long; longer means the dispatcher lost it.
constexpr auto kReplyWait = std::chrono::minutes(10);

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response json_response(const kv::json& v) {
  Response r;
  r.content_type = "application/json";
  r.body = kv::dump_compact(v);
  return r;
}

// An empty file gives an empty string rather than nullopt, so callers can tell it from one that
// would not open.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Changes only A to Z and keeps the length, so an offset found in the result is valid in the input
// too; injected_index() depends on that.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Takes the hub's mutex, then each client's. The stream loop holds only its client's mutex while
// waiting, and join() and leave() take only the hub's, so the order cannot turn into a deadlock.
// One notify is enough because a single stream thread waits on each client.
void EventHub::publish(const std::string& message) {
  std::lock_guard lk(m_);
  for (auto& c : clients_) {
    std::lock_guard ck(c->m);
    c->queue.push_back(message);
    c->cv.notify_one();
  }
}

std::shared_ptr<EventHub::Client> EventHub::join() {
  auto c = std::make_shared<Client>();
  std::lock_guard lk(m_);
  clients_.push_back(c);
  return c;
}

void EventHub::leave(const std::shared_ptr<Client>& c) {
  std::lock_guard lk(m_);
  std::erase(clients_, c);
}

size_t EventHub::client_count() {
  std::lock_guard lk(m_);
  return clients_.size();
}

std::string random_token() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  unsigned char raw[32];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on behind what it already has.
  // A partial result is dropped below, never turned into a shorter token.
  while (got < sizeof raw) {
    ssize_t n = ::read(fd, raw + got, sizeof raw - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != sizeof raw) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: the byte 0xa7 becomes "a7", so 32 bytes give 64 characters.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess was right. Two empty strings do not match, which means a bridge
// configured with an empty token refuses everyone.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string asset_file(const std::string& dist, const std::string& request_path) {
  if (request_path == "/index.html") return dist + "/index.html";
  if (request_path.rfind("/assets/", 0) != 0) return {};
  // Drops the 8 characters of "/assets/", so "/assets/js/app.js" leaves "js/app.js". The path
  // arrives percent-decoded, so the checks below see the characters the file system would see.
  std::string_view rel = std::string_view(request_path).substr(8);
  if (rel.empty() || rel.find('\0') != std::string_view::npos ||
      rel.find('\\') != std::string_view::npos)
    return {};
  // Every segment must be a plain name: no empty, "." or ".." parts that could climb out.
  size_t start = 0;
  // For "js/app.js" the first slash is at 2, giving "js", then start becomes 3 and the last
  // segment is "app.js". A doubled or trailing slash yields an empty segment and is refused.
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view seg =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return {};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string full = dist + "/assets/" + std::string(rel);
  // A link inside dist pointing elsewhere would still leave the page's files.
  char real_dist[PATH_MAX], real_full[PATH_MAX];
  // realpath() fails for a file that does not exist, so a missing asset also comes back empty and
  // ends as a 404.
  if (!::realpath(dist.c_str(), real_dist) || !::realpath(full.c_str(), real_full)) return {};
  // The closing slash matters: without it a sibling such as "assets-old" would pass the prefix
  // test. Resolving dist as well lets dist itself be reached through a link.
  std::string prefix = std::string(real_dist) + "/assets/";
  if (std::string_view(real_full).substr(0, prefix.size()) != prefix) return {};
  return real_full;
}

// Goes by the end of the lowered name, so "app.js.map" is JSON and not a script. The type has to
// be right because responses carry nosniff, which makes browsers refuse scripts and styles with a
// wrong one.
std::string mime_type(std::string_view path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  std::string p = lower_ascii(path);
  for (const auto& [ext, type] : table)
    if (ends_with(p, ext)) return type;
  return "application/octet-stream";
}

Bridge::Bridge(kv::AppState& state, BridgeConfig cfg) : state_(state), cfg_(std::move(cfg)) {}

// Exactly one Host header is accepted, and it must be the numeric address with the port. A browser
// that got here through another name, even localhost, sends that name and is turned away.
bool Bridge::host_ok(const Request& req) const {
  if (req.header_count("host") != 1) return false;
  return *req.header("host") == "127.0.0.1:" + std::to_string(cfg_.port);
}

bool Bridge::origin_ok(const Request& req) const {
  size_t n = req.header_count("origin");
  if (n == 0) return true;  // not a browser's cross-site request; the token still decides
  if (n > 1) return false;
  // The whole string must match, so another port, https or the value "null" is refused.
  return *req.header("origin") == "http://127.0.0.1:" + std::to_string(cfg_.port);
}

// The header decides alone when it is present: a wrong header is not rescued by a good cookie.
bool Bridge::token_ok(const Request& req) const {
  if (auto h = req.header(kTokenHeader)) return same_secret(*h, cfg_.token);
  if (auto c = req.cookie(kCookie)) return same_secret(*c, cfg_.token);
  return false;
}

Outcome Bridge::handle(const Request& req) {
  if (!host_ok(req) || !origin_ok(req)) return {text(403, "forbidden"), {}};
  // This has to come before the token check, because the first visit has neither the cookie nor
  // the header yet. entry() does its own comparison.
  if (req.method == "GET" && (req.path == "/" || req.path == "/index.html") &&
      req.query_param("token"))
    return entry(req);
  if (!token_ok(req)) return {text(403, "forbidden"), {}};

  const std::string& p = req.path;
  if (p.rfind("/__ipc/", 0) == 0) return ipc(req);
  if (p == "/__events")
    return req.method == "GET" ? event_stream() : Outcome{text(405, "method not allowed"), {}};
  if (p.rfind("/__shell/", 0) == 0) return shell_service(req);
  if (p.rfind("/__test/", 0) == 0) return test_control(req);
  if (req.method != "GET" && req.method != "HEAD") return {text(405, "method not allowed"), {}};
  if (p == "/__shell.js") {
    // The bridge's address and event stream, then the window's own page shim.
    auto js = read_file(cfg_.shell_js);
    auto shim = read_file(cfg_.shim_js);
    if (!js || !shim) return {text(500, "shell script missing: " + cfg_.shell_js), {}};
    Response r;
    r.content_type = "text/javascript; charset=utf-8";
    r.body = *js + "\n" + *shim;
    return {std::move(r), {}};
  }
  return static_file(req);
}

// The one-time entry: the token leaves the address for a cookie the page's own requests carry.
Outcome Bridge::entry(const Request& req) {
  // Dereferencing is valid only because handle() has already seen that the parameter is there.
  if (!same_secret(*req.query_param("token"), cfg_.token)) return {text(403, "forbidden"), {}};
  Response r = text(303, "");
  r.content_type.clear();
  r.headers.emplace_back("Location", "/index.html");
  // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps it off requests that
  // other sites start. After the redirect the browser attaches it by itself, also to event streams
  // and script tags.
  r.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + cfg_.token +
                                           "; Path=/; HttpOnly; SameSite=Strict");
  return {std::move(r), {}};
}

// Puts the tag right behind the opening head tag so that the shim runs before the page's own
// scripts. In "<html><head>" the head starts at 6 and its ">" is at 11, so the tag goes in at 12.
// Without a head it goes in front of everything.
std::string Bridge::injected_index(const std::string& html) const {
  const std::string tag = "<script src=\"/__shell.js?v=" + cfg_.token.substr(0, 8) + "\"></script>";
  std::string low = lower_ascii(html);
  size_t head = low.find("<head");
  if (head != std::string::npos) {
    size_t close = low.find('>', head);
    if (close != std::string::npos) return html.substr(0, close + 1) + tag + html.substr(close + 1);
  }
  return tag + html;
}

// "/" and "/index.html" share one path here, so both get the injected script; other files go out
// unchanged.
Outcome Bridge::static_file(const Request& req) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  std::string file = asset_file(cfg_.dist_dir, path);
  if (file.empty()) return {text(404, "not found"), {}};
  auto body = read_file(file);
  if (!body) return {text(404, "not found"), {}};
  Response r;
  r.content_type = mime_type(file);
  r.body = path == "/index.html" ? injected_index(*body) : std::move(*body);
  return {std::move(r), {}};
}

// Turns the callback-style dispatcher into a blocking call: the connection's thread sleeps until
// the command answers or the wait runs out.
Outcome Bridge::ipc(const Request& req) {
  if (req.method != "POST") return {text(405, "method not allowed"), {}};
  std::string name = req.path.substr(7);
  auto payload =
      kv::decode_request(name, lower_ascii(req.header("content-type").value_or("")), req.body);
  if (!payload) return {text(400, payload.error()), {}};
  // Checked after decoding, so a malformed body still reports its own error, and before the
  // dispatcher, so a command without a handler can be made to fail too.
  if (auto injected = injected_failure(name)) return {text(400, std::move(*injected)), {}};

  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<kv::Outcome> out;
  };
  // Shared with the callback because an answer may arrive after the 504 has been sent; the slot
  // must then still exist.
  auto slot = std::make_shared<Slot>();
  bool handled = kv::invoke(state_, name, std::move(*payload), [slot](kv::Outcome o) {
    std::lock_guard lk(slot->m);
    slot->out = std::move(o);
    slot->cv.notify_all();
  });
  if (!handled) return {text(400, kv::not_found_text(name)), {}};
  std::unique_lock lk(slot->m);
  // The predicate is tested before sleeping, so a command that answered inside invoke() is picked
  // up at once.
  if (!slot->cv.wait_for(lk, kReplyWait, [&] { return slot->out.has_value(); }))
    return {text(504, "no answer from command " + name), {}};
  kv::Outcome& o = *slot->out;
  Response r;
  switch (o.kind) {
    case kv::Outcome::Json:
      r.content_type = "application/json";
      r.body = std::move(o.text);
      break;
    case kv::Outcome::Raw:
      r.content_type = "application/octet-stream";
      r.body.assign(o.bytes.begin(), o.bytes.end());
      break;
    case kv::Outcome::Error:
      r = text(400, std::move(o.text));
      break;
  }
  return {std::move(r), {}};
}

// The returned function runs later on the connection's thread, after the response head is out, and
// uses this bridge until the peer is gone. The client joins only then, so earlier events are not
// replayed. Messages are written exactly as published and must already be framed as server-sent
// events.
Outcome Bridge::event_stream() {
  Outcome out;
  out.response.content_type = "text/event-stream";
  out.stream = [this](Stream& s) {
    auto client = events_.join();
    // The retry hint keeps a dropped stream's gap short; the comment makes the open visible.
    bool alive = s.write("retry: 500\n: open\n\n");
    while (alive) {
      std::deque<std::string> batch;
      {
        std::unique_lock lk(client->m);
        client->cv.wait_for(lk, std::chrono::seconds(15), [&] { return !client->queue.empty(); });
        // Takes the whole queue and releases the lock before writing, so a slow reader does not
        // hold up publish().
        batch.swap(client->queue);
      }
      // Nothing came for 15 seconds. The ping is also how a vanished peer is noticed on a quiet
      // stream, since only a failed write ends the loop.
      if (batch.empty()) {
        alive = s.write(": ping\n\n");
        continue;
      }
      for (const auto& m : batch) {
        alive = s.write(m);
        if (!alive) break;
      }
    }
    events_.leave(client);
  };
  return out;
}

Outcome Bridge::shell_service(const Request& req) {
  if (req.method != "POST") return {text(405, "method not allowed"), {}};
  std::string what = req.path.substr(9);
  auto decoded = kv::decode_json_body(req.body);
  if (!decoded) return {text(400, "invalid arguments for " + what + ": " + decoded.error()), {}};
  kv::json args = std::move(*decoded);
  // Held to the end, so taking an answer and logging it happen as one step and the log keeps the
  // order of the calls.
  std::lock_guard lk(shell_m_);
  auto pop = [](std::deque<kv::json>& q) {
    if (q.empty()) return kv::json(nullptr);
    kv::json v = std::move(q.front());
    q.pop_front();
    return v;
  };
  kv::json answer(nullptr);
  if (what == "open_dialog") {
    answer = pop(open_answers_);
  } else if (what == "save_dialog") {
    // Theme and zoom calls fall through with a null answer and are still logged; an unknown name
    // returns before the log entry.
    answer = pop(save_answers_);
  } else if (what != "set_theme" && what != "set_zoom") {
    return {text(404, "not found"), {}};
  }
  shell_log_.push_back({{"call", what}, {"args", args}, {"answer", answer}});
  return {json_response(answer), {}};
}

// Looks without removing, so the failure repeats until a test clears it. The text is copied while
// the lock is held.
std::optional<std::string> Bridge::injected_failure(const std::string& command) {
  std::lock_guard lk(fail_m_);
  auto it = failures_.find(command);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Hooks for the tests: queue the answers of the dialogs, read what the page asked of the
// window services, make a command fail, and send an event as a command of the core would.
Outcome Bridge::test_control(const Request& req) {
  std::string what = req.path.substr(8);
  auto decoded = kv::decode_json_body(req.body);
  if (!decoded) return {text(400, "invalid arguments for " + what + ": " + decoded.error()), {}};
  kv::json body = std::move(*decoded);
  // Comes before the POST check because this is the one hook read with GET.
  if (what == "shell_log" && req.method == "GET") {
    std::lock_guard lk(shell_m_);
    return {json_response(shell_log_), {}};
  }
  if (req.method != "POST") return {text(405, "method not allowed"), {}};
  if (what == "dialog") {
    if (!body.is_object() || !body.contains("kind") || !body.contains("answer"))
      return {text(400, "expected {kind, answer}"), {}};
    std::lock_guard lk(shell_m_);
    if (body["kind"] == "open")
      open_answers_.push_back(body["answer"]);
    else if (body["kind"] == "save")
      save_answers_.push_back(body["answer"]);
    else
      return {text(400, "kind is \"open\" or \"save\""), {}};
    return {json_response(nullptr), {}};
  }
  if (what == "fail") {
    // A body that is not an object makes both iterators end(), and the test below stops there
    // before dereferencing them.
    auto cmd = body.is_object() ? body.find("command") : body.end();
    auto err = body.is_object() ? body.find("error") : body.end();
    if (cmd == body.end() || !cmd->is_string() || err == body.end() ||
        !(err->is_string() || err->is_null()))
      return {text(400, "expected {command: text, error: text or null}"), {}};
    std::lock_guard lk(fail_m_);
    // Null clears the failure, and clearing one that was never set does nothing. An empty text
    // still counts as a failure.
    if (err->is_null())
      failures_.erase(cmd->get<std::string>());
    else
      failures_[cmd->get<std::string>()] = err->get<std::string>();
    return {json_response(nullptr), {}};
  }
  if (what == "emit") {
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return {text(400, "expected {name, payload}"), {}};
    // A missing payload is sent as null.
    state_.host.emit(body["name"].get<std::string>(), body.value("payload", kv::json(nullptr)));
    return {json_response(nullptr), {}};
  }
  return {text(404, "not found"), {}};
}

}  // namespace kvbridge
