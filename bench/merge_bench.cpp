// The hard-link merge as the command runs it, for every group of a groups file (paths below
// ROOT, one per line, a blank line after each group): the shortest path is kept and the others
// are merged into it, reached from ROOT as from a scan root, with the full compare, the checks
// (the programs holding either file among them) and the history record of each group. Prints
// one JSON line with the time of the merges alone.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/history/history.h"
#include "core/move/merge.h"
#include "core/remove/protect.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_bench_merge ROOT GROUPS_FILE\n");
    return 2;
  }
  const std::string root = argv[1];
  std::vector<std::vector<std::string>> groups(1);
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!groups.back().empty()) groups.emplace_back();
    } else {
      groups.back().push_back(line);
    }
  }
  if (groups.back().empty()) groups.pop_back();
  const auto env = kv::remove::system_protect_env();
  const std::string history = kv::history::history_path();
  uint64_t merged = 0, failed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& g : groups) {
    auto shortest = g.begin();
    for (auto it = g.begin(); it != g.end(); ++it)
      if (it->size() < shortest->size()) shortest = it;
    const kv::move::MergePath keep{*shortest, *shortest};
    std::vector<kv::move::MergePath> dups;
    for (auto it = g.begin(); it != g.end(); ++it)
      if (it != shortest) dups.push_back({*it, *it});
    auto n = kv::move::merge_hardlinks_of(root, keep, dups, env, history);
    if (n) {
      merged += *n;
    } else {
      ++failed;
      std::fprintf(stderr, "kv_bench_merge: %s\n", n.error().c_str());
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"groups\":%zu,\"merged\":%llu,\"failedGroups\":%llu,\"seconds\":%.6f}\n",
              groups.size(), static_cast<unsigned long long>(merged),
              static_cast<unsigned long long>(failed), secs);
  return failed == 0 ? 0 : 1;
}
