// The search and highlight filter: one record of criteria, one node test and one parallel
// scan of the node array.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/json.h"
#include "core/index/tree.h"

namespace kv {

struct Query {
  std::string text;
  std::optional<uint8_t> category;
  std::vector<uint8_t> cats;
  uint64_t min_size = 0;
  uint64_t max_size = 0;  // 0: no upper bound
  std::vector<std::string> exts;
  bool files_only = false;
  uint32_t older_than_days = 0;
  uint32_t scope = 0;  // 0: the whole index; else only nodes strictly below it
  bool empty_dirs = false;
  bool installers = false;
  uint64_t now = 0;    // 0: the current time
  uint64_t limit = 0;  // 0: 500
};

// Reads a Query from its JSON object (unknown keys ignored) or from an array of at most 13
// values in field order; the error text names what was wrong.
std::expected<Query, std::string> query_from_json(const json& v);
// A complete rendering, distinct for distinct queries (cache key and log text).
std::string query_debug(const Query& q);

struct Match {
  uint64_t size = 0;
  NodeId id = 0;
};

std::vector<std::string> normalize_exts(const std::vector<std::string>& exts);
bool has_listed_ext(const std::vector<std::string>& normalized, std::string_view lowered_name);
bool is_installer_name(std::string_view lowered_name);
bool glob_match(std::string_view pattern, std::string_view name);
std::vector<Match> keep_under_scope(std::vector<Match> matches, const Tree& tree, NodeId scope);

// Every match in increasing id order, the scope applied, no limit. Runs on the data-parallel
// pool; the caller holds the index lock.
std::vector<Match> match_nodes(const Tree& tree, const Query& q);

struct SearchOutcome {
  std::vector<NodeId> ids;  // the largest `limit` matches, larger size first, then larger id
  uint64_t total = 0;
  uint64_t total_size = 0;
  uint64_t total_alloc = 0;  // space on disk of the same matches
  double elapsed_ms = 0;
};
SearchOutcome run_search(const Tree& tree, const Query& q);

// One search of one tree taken in parts of the node array, so that a search can hold the index
// lock once per slice; made again when the tree changed. It keeps the count and sums of the
// matches and only the candidates for the largest `limit`, never every match.
class SearchScan {
 public:
  SearchScan(const Tree& tree, const Query& q);
  ~SearchScan();
  SearchScan(const SearchScan&) = delete;
  SearchScan& operator=(const SearchScan&) = delete;
  // Tests the ids in [first, end), the scope applied, in pieces of at least 4096 ids, on the
  // calling thread and on whichever data-parallel workers are free; with none free the calling
  // thread scans the slice alone, never waiting for a job's long task.
  void scan(const Tree& tree, size_t first, size_t end);
  // What run_search gives for every id scanned, the time left to the caller.
  SearchOutcome take() &&;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kv
