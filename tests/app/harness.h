// Command-level test harness: calls the dispatcher as a carrier would, with no window.
#pragma once
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "app/dispatch.h"
#include "app/state.h"

namespace kvtest {

struct Result {
  bool handled = false;
  bool ok = false;
  kv::json value;              // the JSON reply (when ok and not bytes)
  std::vector<uint8_t> bytes;  // the raw reply
  std::string error;           // the failure text, or "Command X not found"
};

inline Result call(kv::AppState& st, std::string_view name, kv::json args = kv::json::object(),
                   bool bytes_payload = false) {
  kv::register_all_commands();
  auto prom = std::make_shared<std::promise<kv::Outcome>>();
  auto fut = prom->get_future();
  kv::Payload p{bytes_payload, std::move(args)};
  Result r;
  r.handled =
      kv::invoke(st, name, std::move(p), [prom](kv::Outcome o) { prom->set_value(std::move(o)); });
  if (!r.handled) {
    r.error = kv::not_found_text(name);
    return r;
  }
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    r.error = "timed out waiting for the reply";
    return r;
  }
  kv::Outcome o = fut.get();
  switch (o.kind) {
    case kv::Outcome::Json:
      r.ok = true;
      r.value = kv::json::parse(o.text);
      break;
    case kv::Outcome::Raw:
      r.ok = true;
      r.bytes = std::move(o.bytes);
      break;
    case kv::Outcome::Error:
      r.error = std::move(o.text);
      break;
  }
  return r;
}

// The generation of the current index: what the page sends with the ids it shows to the
// commands that change files.
inline uint64_t generation(kv::AppState& st) {
  std::lock_guard lk(st.index_mutex);
  return st.index_generation;
}

}  // namespace kvtest
