// The test bridge: carries the page's commands and events over loopback HTTP so that a
// browser driven by the end-to-end tests talks to the same dispatcher as the window shell.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "http_server.h"

namespace kvbridge {

// Fans the events out to every open event stream; dropped while none is open, like the
// shell drops them while no page is loaded.
class EventHub {
 public:
  struct Client {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
  };
  void publish(const std::string& message);
  std::shared_ptr<Client> join();
  void leave(const std::shared_ptr<Client>& c);
  size_t client_count();

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Client>> clients_;
};

struct BridgeConfig {
  std::string dist_dir;  // the built page
  std::string shell_js;  // the bridge's part of the page shim (its address and event stream)
  std::string shim_js;   // the window's page shim, which defines window.__kvShell
  std::string token;     // hex, required on every request
  uint16_t port = 0;
};

class Bridge {
 public:
  Bridge(kv::AppState& state, BridgeConfig cfg);
  Outcome handle(const Request& req);
  EventHub& events() { return events_; }

  // Exposed for tests: the gate every request passes before any route.
  bool host_ok(const Request& req) const;
  bool origin_ok(const Request& req) const;
  bool token_ok(const Request& req) const;

 private:
  Outcome entry(const Request& req);
  Outcome static_file(const Request& req);
  Outcome ipc(const Request& req);
  Outcome event_stream();
  Outcome shell_service(const Request& req);
  Outcome test_control(const Request& req);
  std::string injected_index(const std::string& html) const;
  // The failure text the tests set for the command, if any.
  std::optional<std::string> injected_failure(const std::string& command);

  kv::AppState& state_;
  BridgeConfig cfg_;
  EventHub events_;

  // What the page asked of the window services, and the answers the tests queued for the
  // dialogs (front first; an empty queue answers as a cancelled dialog).
  std::mutex shell_m_;
  std::deque<kv::json> open_answers_;
  std::deque<kv::json> save_answers_;
  kv::json shell_log_ = kv::json::array();

  // Commands made to fail by the tests, with their failure texts.
  std::mutex fail_m_;
  std::map<std::string, std::string> failures_;
};

// 32 random bytes from /dev/urandom as hex; empty when the device cannot be read.
std::string random_token();
bool same_secret(std::string_view a, std::string_view b);
// The path below dist for a page asset request, or empty when the request leaves the page's files.
std::string asset_file(const std::string& dist, const std::string& request_path);
std::string mime_type(std::string_view path);

}  // namespace kvbridge
