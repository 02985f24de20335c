// The parsed command line: read once at start-up, never changed afterwards.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct LaunchOptions {
  std::optional<std::string> scan;
  std::optional<std::string> theme;       // "dark" or "light"
  std::optional<std::string> lang;        // as given, when it is a known code
  std::optional<std::string> onboarding;  // "show" or "skip"
  bool simulate_network = false;
  std::optional<std::string> move_base;
  std::optional<std::string> export_dir;
  bool mft = false;
};

// Arguments after the program's own path.
LaunchOptions parse_launch_options(const std::vector<std::string>& args);

}  // namespace kv
