// What the delete commands share with the basket commands, and the source of the cleanup
// suggestions that the delete plan reads.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/state.h"
#include "core/remove/freed_cache.h"
#include "core/remove/plan.h"
#include "core/scan/scan_state.h"

namespace kv {

// The trash facts as the page reads them.
json bin_json(const remove::BinInfo& b);

// The really-freed space of a selection: looked up or started, never waited for. Takes and
// releases the index lock itself.
remove::HonestAnswer basket_honest_job(uint64_t index_generation, ScanState& state,
                                       const std::vector<NodeId>& ids);

// The suggestion groups of the current tree with their rules' ids; a failure fails the plan.
using PlanSuggestions =
    std::function<std::expected<std::vector<remove::RuleHits>, std::string>(AppState&)>;
// Replaces the source and returns the one it replaced; without a source the plan sees no
// suggestions.
PlanSuggestions set_plan_suggestions(PlanSuggestions source);

}  // namespace kv
