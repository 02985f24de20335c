// What the carrier of the commands (the window shell or the test bridge) offers to the
// command layer. The carrier fills these in before the first command arrives.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/frame/json.h"

namespace kv {

struct Host {
  // Sends an event to the page; dropped while no page is loaded.
  std::function<void(std::string_view name, const json& payload)> emit;
  // Runs the function on the window's thread (or the carrier's equivalent) and returns at once.
  std::function<void(std::function<void()>)> run_on_main;
  // Ends the program with the code once the current reply has gone out; unset, nothing ends.
  std::function<void(int code)> exit;
};

}  // namespace kv
