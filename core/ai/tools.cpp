/*
 * Runs the command-line AI tools as child processes and finds out which are installed. run_child
 * is the base: it hands a command to os::spawn with a time limit and an output cap and turns its
 * failures into translated messages. cli_version builds on it, and detect_ai_tools probes both
 * tools side by side and keeps the result in a slot guarded by a mutex. first_message_line picks
 * one presentable line out of longer output.
 */
#include "core/ai/tools.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/index/text_case.h"
#include "core/os/paths.h"
#include "core/os/spawn.h"

namespace kv::ai {
namespace {

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return trim_unicode_space(s);
}

// The version as the log shows it: None, or Some("text") with the text escaped.
std::string debug_version(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

// Empty tools means that no detection has finished yet; a finished one that found nothing is still
// a stored value and is not repeated.
struct DetectSlot {
  std::mutex mu;
  std::optional<DetectedTools> tools;
};
DetectSlot& detect_slot() {
  static DetectSlot s;
  return s;
}

std::optional<std::string> probe(const char* name) {
  auto path = find_ai_cli(name);
  return path ? cli_version(*path) : std::nullopt;
}

}  // namespace

std::expected<ChildOutput, std::string> run_child(const ChildCommand& cmd, std::string input,
                                                  std::chrono::seconds limit) {
  os::SpawnRequest req;
  req.program = cmd.program;
  req.args = cmd.args;
  req.input = std::move(input);
  req.capture_stdout = true;
  req.capture_stderr = true;
  req.work_dir = cmd.work_dir;
  req.limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  req.output_cap = kChildOutputCap;
  auto r = os::spawn(req);
  if (!r) return std::unexpected(translate("ai.e.run", {{"e", r.error().text}}));
  // A timeout or a capped output drops what the child had written. Any other end goes on to the
  // normal result, where a failed exit shows as success being false, so callers must test that as
  // well as the expected.
  switch (r->end) {
    case os::SpawnEnd::TimedOut:
      return std::unexpected(translate("ai.e.timeout", {{"secs", std::to_string(limit.count())}}));
    case os::SpawnEnd::Capped:
      return std::unexpected(translate("ai.e.tooLarge"));
    default:
      break;
  }
  ChildOutput out;
  out.success = r->success();
  out.out = lossy_utf8(r->out);
  out.err = lossy_utf8(r->err);
  return out;
}

std::optional<std::string> find_ai_cli(const std::string& name) {
  if (auto dir = os::env_value("KV_MARLHOFT_AI_CLI_DIR")) return os::program_in_folder(*dir, name);
  return os::find_in_path(name);
}

std::optional<std::string> cli_version(const std::string& path) {
  auto r = run_child({path, {"--version"}, std::nullopt}, "", std::chrono::seconds(15));
  if (!r || !r->success) return std::nullopt;
  std::string_view out = r->out;
  if (out.empty()) return std::nullopt;
  // Without a line break find returns npos and the whole output is taken. Only this first line
  // counts: output that starts with a blank line gives no version, unlike first_message_line,
  // which skips blank ones.
  std::string_view line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_ws(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

DetectedTools detect_ai_tools(bool again) {
  DetectSlot& slot = detect_slot();
  if (!again) {
    // The lock covers only this look and the final store, not the probes, which may take up to 15
    // seconds each. Callers arriving together before the first result may therefore both probe,
    // and the later store wins.
    std::lock_guard lock(slot.mu);
    if (slot.tools) return *slot.tools;
  }
  const auto start = std::chrono::steady_clock::now();
  DetectedTools found;
  // The thread writes only codex while this one writes only claude_code, so they need no lock; the
  // join must come before found is read or goes out of scope.
  std::thread codex([&found] { found.codex = probe("codex"); });
  found.claude_code = probe("claude");
  codex.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  log_line("ai", "detected claude=" + debug_version(found.claude_code) +
                     " codex=" + debug_version(found.codex) + " in " + std::to_string(ms) + " ms");
  std::lock_guard lock(slot.mu);
  slot.tools = found;
  return found;
}

std::string first_message_line(std::string_view text) {
  size_t pos = 0;
  // The bound includes the end of the text, so an empty text or the empty rest after a final line
  // break gets one pass and then leaves through the break.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ws(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return translate("ai.e.noMsg");
}

}  // namespace kv::ai
