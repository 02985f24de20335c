// One folder move, or one move back, timed from start to end: kv_bench_move move SRC DST, or
// kv_bench_move back LINK. Prints {"ok":..,"ms":..,"copyMs":..,"verifyMs":..,"message":".."}.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/frame/json.h"
#include "core/move/move_job.h"
#include "core/os/test_fault.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "move" && argc == 4) || (mode == "back" && argc == 3))) {
    std::fprintf(stderr, "usage: kv_bench_move move SRC DST | back LINK\n");
    return 2;
  }
  kv::move::MoveJob job;
  job.running = true;
  auto t0 = std::chrono::steady_clock::now();
  // Where the time goes, step by step, on standard error.
  for (std::string step : {"copy", "verify", "aside", "placed", "linked", "checked", "delete"}) {
    for (const std::string& name : {step, step + "+saved"}) {
      kv::os::set_fault("move:" + name, [t0, name](const std::string&) {
        double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        std::fprintf(stderr, "%8.0f ms %s\n", at, name.c_str());
        return 0;
      });
    }
  }
  if (mode == "move")
    kv::move::move_thread_main(argv[2], argv[3], job, nullptr);
  else
    kv::move::move_back_thread_main(argv[2], job, nullptr, std::nullopt);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  auto r = *job.result();
  kv::json j = kv::json::object();
  j["ok"] = r.ok;
  j["ms"] = ms;
  j["copyMs"] = r.copy_ms;
  j["verifyMs"] = r.verify_ms;
  j["message"] = r.message;
  std::printf("%s\n", j.dump().c_str());
  return r.ok ? 0 : 1;
}
