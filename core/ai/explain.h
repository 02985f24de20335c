// The folder description sent to an AI source, the first-question prompt, which answers are
// taken, and the cache update of an explain request.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/advice/explain.h"
#include "core/ai/settings.h"
#include "core/index/tree.h"

namespace kv::ai {

struct FolderFacts {
  std::string path;
  uint64_t size = 0;
  uint64_t files = 0;
  uint64_t folders = 0;
  std::vector<std::pair<std::string, uint64_t>> types;
  std::vector<std::string> subfolders;
};

// Whether a display path lies in another person's home (the folder itself or below it).
bool in_other_home(std::string_view path, const std::vector<std::string>& homes);

// With the index locked. Child folders in another person's home are left out.
FolderFacts folder_facts(const Tree& tree, NodeId id, const std::vector<std::string>& homes = {});
json facts_to_json(const FolderFacts& f);
// Two spaces per level, as both prompts show the facts.
std::string pretty_json(const json& j);
std::string build_explain_prompt(const std::vector<FolderFacts>& facts);

std::expected<std::vector<Explanation>, std::string> parse_explain_answers(
    std::string_view text, const std::vector<std::string>& asked, AiProvider source);

// The provider call, replaceable by tests.
using ProviderFn = std::function<std::expected<std::string, std::string>(
    AiProvider, const std::string& prompt, bool followup)>;
ProviderFn& provider_fn();

std::expected<std::vector<Explanation>, std::string> explain_with_retry(
    AiProvider source, const std::string& prompt, const std::vector<std::string>& asked);
std::expected<std::vector<Explanation>, std::string> explain_job(
    AiProvider source, const std::vector<FolderFacts>& facts);

// What an explain request asks about: the clicked node first, then up to nine unexplained
// sibling folders. `cacheable` is false for a path whose name bytes are not UTF-8 (its display
// text could stand for another folder).
struct ExplainAsk {
  std::vector<FolderFacts> facts;
  std::vector<bool> cacheable;
};
// With the index locked; takes the cache lock inside. `explained` says whether the built-in
// rules explain a node. Fails with "ai.e.otherHome" for a clicked item in another's home.
std::expected<ExplainAsk, std::string> prepare_explain(const Tree& tree, NodeId id,
                                                       const std::function<bool(NodeId)>& explained,
                                                       const std::vector<std::string>& homes);
// Stores the cacheable answers, saves the cache and gives the clicked folder's explanation
// ("ai.noAnswer" when there is none).
std::expected<Explanation, std::string> store_answers(const ExplainAsk& ask,
                                                      std::vector<Explanation> answers);

// Seconds with one decimal and a decimal point, for log lines.
std::string seconds_text(std::chrono::steady_clock::duration d);

// The fixed made-up folder of the connection test.
FolderFacts test_facts();

}  // namespace kv::ai
