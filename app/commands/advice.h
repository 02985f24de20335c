// The cleanup suggestions as other commands reach them: the cached groups of the current tree
// and the really-freed job of its present state.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "core/advice/suggestions.h"
#include "core/index/rows.h"

namespace kv {

// Locks the index with the label "suggestions" only briefly: groups not cached for the present
// state are made on a copy of the tree, left in `copy` when one is given. Fails only with the
// text of "err.notScanned".
std::expected<CachedGroups, std::string> suggestions_cached(AppState& app,
                                                            std::optional<Tree>* copy = nullptr);
// The status of the job for the current tree state, started when the slot holds none for it,
// on the tree in `copy` when that is of the present state, else on a copy of its own. Never
// fails: without a finished index it answers not running, with nothing started.
HonestStatus honest_for(AppState& app, std::optional<Tree>* copy = nullptr);

// The live items of one suggestion and the rows of the first `limit`.
struct SuggestionItems {
  std::vector<NodeId> ids;
  std::vector<ListRow> rows;
};
// The second half of `suggestion_items`: it locks the index again, and groups of another index
// or tree state than the one now locked are made anew (on a copy, then looked at again), so that
// no id of a replaced tree is read in the new one. Fails with the text of "err.noSuggestion" when
// no group has that rule id.
std::expected<SuggestionItems, std::string> suggestion_items_of(AppState& app, CachedGroups cached,
                                                                const std::string& id,
                                                                uint64_t limit);

}  // namespace kv
