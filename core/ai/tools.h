// Running the AI tools as children, finding the two command-line tools and probing their
// versions. Everything here blocks; callers run it on the blocking pool.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::ai {

struct ChildOutput {
  std::string out;  // standard output as UTF-8, invalid sequences replaced
  bool success = false;
  std::string err;
};

struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> work_dir;
};

// Each output is capped; past the cap the child is ended and the run fails as too large.
inline constexpr size_t kChildOutputCap = size_t{8} << 20;

// Fails with a translated message: "ai.e.run", "ai.e.timeout" or "ai.e.tooLarge".
std::expected<ChildOutput, std::string> run_child(const ChildCommand& cmd, std::string input,
                                                  std::chrono::seconds limit);

// KV_MARLHOFT_AI_CLI_DIR alone when set, else the search path.
std::optional<std::string> find_ai_cli(const std::string& name);
// The first line of "--version" output when the tool exits with 0; none otherwise.
std::optional<std::string> cli_version(const std::string& path);

struct DetectedTools {
  std::optional<std::string> claude_code;
  std::optional<std::string> codex;
};
// Cached for the run unless `again`.
DetectedTools detect_ai_tools(bool again);

// The first non-empty trimmed line, or "ai.e.noMsg".
std::string first_message_line(std::string_view text);

}  // namespace kv::ai
