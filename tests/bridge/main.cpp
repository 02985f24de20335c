// kv_test_bridge --dist <ui/dist> [--shell-js <file>] [-- <launch options>]
// Prints the entry address (with its one-time token) on the first line of standard output.
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/commands.h"
#include "app/commands/update.h"
#include "app/dispatch.h"
#include "app/startup.h"
#include "app/state.h"
#include "bridge.h"
#include "core/frame/log.h"
#include "core/frame/runtime.h"
#include "core/update/helper.h"
#include "http_server.h"

#ifndef KV_BRIDGE_SHELL_JS
#define KV_BRIDGE_SHELL_JS ""
#endif
#ifndef KV_SHELL_SHIM_JS
#define KV_SHELL_SHIM_JS ""
#endif

namespace {

// Stands in for the window's thread: work posted to it runs in order on one thread.
class MainQueue {
 public:
  MainQueue() {
    std::thread([this] {
      kv::rt::set_thread_name("main");
      for (;;) {
        std::function<void()> f;
        {
          std::unique_lock lk(m_);
          cv_.wait(lk, [&] { return !q_.empty(); });
          f = std::move(q_.front());
          q_.pop_front();
        }
        try {
          f();
        } catch (const std::exception& e) {
          kv::log_line("bridge", std::string("main-thread task failed: ") + e.what());
        }
      }
    }).detach();
  }
  void post(std::function<void()> f) {
    std::lock_guard lk(m_);
    q_.push_back(std::move(f));
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

int usage() {
  std::fprintf(stderr,
               "usage: kv_test_bridge --dist DIR [--shell-js FILE] [-- LAUNCH-OPTIONS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The bridge must never outlive the test runner that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_IGN);

  // A hand-over from a test install: the copy of this bridge acts as the program would.
  if (auto helper = kv::update_helper_request(std::vector<std::string>(argv + 1, argv + argc))) {
    (void)kv::update::run_update_helper(helper->installer, helper->program, helper->args);
    return 0;
  }

  kvbridge::BridgeConfig cfg;
  cfg.shell_js = KV_BRIDGE_SHELL_JS;
  cfg.shim_js = KV_SHELL_SHIM_JS;
  std::vector<std::string> launch;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dist" && i + 1 < argc) {
      cfg.dist_dir = argv[++i];
    } else if (a == "--shell-js" && i + 1 < argc) {
      cfg.shell_js = argv[++i];
    } else if (a == "--") {
      launch.assign(argv + i + 1, argv + argc);
      break;
    } else {
      return usage();
    }
  }
  if (cfg.dist_dir.empty()) return usage();

  cfg.token = kvbridge::random_token();
  if (cfg.token.empty()) {
    std::fprintf(stderr, "kv_test_bridge: cannot read /dev/urandom\n");
    return 1;
  }

  // The program's own start-up, before any thread exists: language, data folder, launch options.
  kv::StartupResult start = kv::run_startup(launch);
  if (start.update_helper) {
    std::fprintf(stderr,
                 "kv_test_bridge: the update helper line comes before the bridge's own options\n");
    return 2;
  }
  static kv::AppState state;
  state.options = std::move(start.options);
  kv::start_move_recovery(state);
  static MainQueue main_queue;
  static kvbridge::HttpServer server;
  std::string err;
  if (!server.listen_loopback(&err)) {
    std::fprintf(stderr, "kv_test_bridge: %s\n", err.c_str());
    return 1;
  }
  cfg.port = server.port();
  static kvbridge::Bridge bridge(state, cfg);
  state.host.emit = [](std::string_view name, const kv::json& payload) {
    kv::json m = {{"event", name}, {"payload", payload}};
    bridge.events().publish("data: " + kv::dump_compact(m) + "\n\n");
  };
  state.host.run_on_main = [](std::function<void()> f) { main_queue.post(std::move(f)); };
  // As the window does: the reply goes out first, then the process ends.
  state.host.exit = [](int code) {
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::fflush(nullptr);
      std::_Exit(code);
    }).detach();
  };
  // Tests sign their releases with their own keys; only this carrier accepts them.
  if (const char* keys = std::getenv("KV_TEST_UPDATE_KEYS"); keys && *keys) {
    std::vector<std::string> list;
    std::string all = keys;
    for (size_t at = 0; at <= all.size();) {
      size_t comma = all.find(',', at);
      if (comma == std::string::npos) comma = all.size();
      if (comma > at) list.push_back(all.substr(at, comma - at));
      at = comma + 1;
    }
    kv::set_trusted_update_keys(std::move(list));
  }
  kv::register_all_commands();

  std::printf("http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>(cfg.port),
              cfg.token.c_str());
  std::fflush(stdout);
  kv::log_line("bridge", "listening on 127.0.0.1:" + std::to_string(cfg.port));
  server.serve([](const kvbridge::Request& r) { return bridge.handle(r); });
}
