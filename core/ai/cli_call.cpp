/*
 * Runs a command-line AI tool as a child process in a private folder and returns its answer as
 * one-line JSON. The two branches differ in where the answer comes back: Claude Code prints a JSON
 * envelope on standard output, while Codex writes a file named on its command line. Both get the
 * same schema, receive the prompt through run_child, and look for a rejected option before
 * reporting any other failure of the tool. A counter shared by all calls keeps the Codex file
 * names apart.
 */
#include "core/ai/cli_call.h"

#include <atomic>
#include <vector>

#include "core/ai/answer_json.h"
#include "core/ai/prompts.h"
#include "core/ai/tools.h"
#include "core/frame/i18n.h"
#include "core/index/text_case.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/private_dir.h"
#include "core/os/procs.h"

namespace kv::ai {
namespace {

std::atomic<uint64_t> codex_runs{0};

void remove_quietly(const std::string& path) { (void)os::remove_file(path); }

}  // namespace

// Matching runs on a lowered copy, while the message quotes the tool's own spelling. nullopt means
// no known phrase was found, and the caller goes on to its general error.
std::optional<std::string> classify_cli_error(AiProvider p, std::string_view text) {
  const std::string low = lower_text(text);
  for (const char* needle : {"unknown option", "unexpected argument", "unrecognized option",
                             "unknown argument", "unknown feature flag"})
    if (low.find(needle) != std::string::npos)
      return translate("ai.e.old", {{"p", p == AiProvider::Codex ? "Codex" : "Claude Code"},
                                    {"msg", first_message_line(text)}});
  return std::nullopt;
}

std::expected<std::string, std::string> ai_work_dir() {
  auto d = os::private_work_dir("kv-marlhoft-ai");
  if (!d) return std::unexpected(d.error().text);
  return *d;
}

std::expected<std::string, std::string> call_ai_cli(AiProvider p, const std::string& tool,
                                                    const std::string& prompt, bool followup,
                                                    std::chrono::seconds limit) {
  if (is_web_api(p)) return std::unexpected(translate("ai.e.notCli"));
  auto dir = ai_work_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string schema =
      answer_schema(followup).dump(-1, ' ', false, sorted_json::error_handler_t::replace);
  ChildCommand cmd{tool, {}, *dir};

  if (p == AiProvider::ClaudeCode) {
    cmd.args = {"-p",
                "--output-format",
                "json",
                "--tools",
                "",
                "--no-session-persistence",
                "--strict-mcp-config",
                "--setting-sources",
                "project",
                "--json-schema",
                schema};
    auto r = run_child(cmd, prompt, limit);
    if (!r) return std::unexpected(r.error());
    // Comes before the output is parsed: a tool that rejects an option may print no JSON, and the
    // user would get the bad-JSON message instead.
    if (!r->success)
      if (auto old = classify_cli_error(p, r->err)) return std::unexpected(*old);
    auto out = parse_answer_json(trim_unicode_space(r->out));
    if (!out) {
      const bool blank = trim_unicode_space(r->out).empty();
      return std::unexpected(
          translate("ai.e.ccJson", {{"msg", first_message_line(blank ? r->err : r->out)}}));
    }
    auto result_msg = [&]() {
      if (out->is_object())
        if (auto it = out->find("result"); it != out->end() && it->is_string())
          return it->get<std::string>();
      return first_message_line(r->err);
    };
    if (r->success) {
      if (out->is_object()) {
        // A run that counts as successful can still carry an error flag inside the envelope, so
        // the flag is tested before the answer is taken.
        if (auto e = out->find("is_error"); e != out->end() && *e == true)
          return std::unexpected(translate("ai.e.ccErr", {{"msg", result_msg()}}));
        // Only an object here is an answer; prose in "result" is not used as one.
        if (auto so = out->find("structured_output"); so != out->end() && so->is_object())
          return so->dump(-1, ' ', false, sorted_json::error_handler_t::replace);
      }
      return std::unexpected(translate("ai.noAnswerRetry"));
    }
    return std::unexpected(translate("ai.e.ccErr", {{"msg", result_msg()}}));
  }

  const uint64_t run = codex_runs.fetch_add(1);
  // The process id separates programs running at once and the counter separates calls within one:
  // process 4120 uses 4120-0, then 4120-1.
  const std::string id = std::to_string(os::current_pid()) + "-" + std::to_string(run);
  const std::string schema_file = *dir + "/codex-schema-" + id + ".json";
  const std::string answer_file = *dir + "/codex-answer-" + id + ".txt";
  // Process ids get reused, so a leftover file of the same name could otherwise be read as this
  // run's answer.
  remove_quietly(answer_file);
  // The files go on every path out, not only after an answer was read.
  struct Cleanup {
    // References are enough, since both strings are declared earlier and so outlive this object.
    const std::string& a;
    const std::string& b;
    ~Cleanup() {
      remove_quietly(a);
      remove_quietly(b);
    }
  } cleanup{schema_file, answer_file};
  if (auto w = os::atomic_write(schema_file, schema); !w) return std::unexpected(w.error().text);
  cmd.args = {"exec",           "-o",
              answer_file,      "--output-schema",
              schema_file,      "--skip-git-repo-check",
              "--ephemeral",    "--ignore-user-config",
              "--ignore-rules", "--disable",
              "shell_tool",     "--disable",
              "unified_exec",   "--disable",
              "view_image",     "-s",
              "read-only",      "-"};
  auto r = run_child(cmd, prompt, limit);
  if (!r) return std::unexpected(r.error());
  if (!r->success)
    if (auto old = classify_cli_error(p, r->err)) return std::unexpected(*old);
  // An unreadable or missing file becomes empty text, which fails the parse below and ends as the
  // retry message.
  std::string text = os::read_file(answer_file).value_or(std::string());
  if (!r->success)
    return std::unexpected(translate("ai.e.codex", {{"msg", first_message_line(r->err)}}));
  auto answer = parse_answer_json(trim_unicode_space(text));
  if (!answer || !answer->is_object()) return std::unexpected(translate("ai.noAnswerRetry"));
  return answer->dump(-1, ' ', false, sorted_json::error_handler_t::replace);
}

}  // namespace kv::ai
