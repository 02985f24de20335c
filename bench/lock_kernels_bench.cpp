// The steps that commands and jobs run under the index lock, each timed on its own over a tree on
// disk (the million-file tree of the lock benchmark), so that a long hold can be taken apart.
// usage: kv_bench_lock_kernels DIR [ROUNDS] [NAME-PART]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/advice/matcher.h"
#include "core/advice/rules.h"
#include "core/advice/small.h"
#include "core/advice/zones.h"
#include "core/dupes/finder.h"
#include "core/dupes/folders.h"
#include "core/index/mutate.h"
#include "core/index/path_table.h"
#include "core/index/search.h"
#include "core/index/subtree_walk.h"
#include "core/index/tree_copy.h"
#include "core/index/tree_ops.h"
#include "core/scan/refresh.h"
#include "core/scan/walk.h"
#include "core/views/analysis.h"
#include "core/views/longpaths.h"
#include "core/views/owners.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the fastest round, the one least disturbed by other load on the machine. With no rounds
// `fn` is not called and the start value of 1e300 comes back.
double best_ms(int rounds, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// Times the graft in two ways, with sums prepared beforehand and without. The filter is matched
// against both words at once, so "final" also runs and prints all four figures. Returns without
// printing when the folder cannot be resolved or walked.
void steps_graft(const kv::Tree& t, int rounds, const std::string& only) {
  if (!only.empty() && std::string("graft finalize_tree").find(only) == std::string::npos) return;
  // Zero doubles as "none found yet", which is unambiguous because the root is not its own child.
  kv::NodeId big = 0;
  const kv::Node& root = t.node(0);
  for (uint32_t j = 0; j < root.child_count; ++j) {
    const kv::NodeId c = root.first_child + j;
    if (t.node(c).is_dir() && (big == 0 || t.node(c).files > t.node(big).files)) big = c;
  }
  auto target = kv::refresh_target(t, big);
  if (!target) return;
  auto fresh = kv::walk_folder_fresh(*target, "/nonexistent-data-dir");
  if (!fresh) return;
  double graft = 1e300, fin = 1e300, part = 1e300, pass = 1e300;
  for (int i = 0; i < rounds; ++i) {
    kv::Tree copy;
    // Reserving the scanned tree's capacity lets the copy grow that far without a reallocation
    // inside the timed part.
    copy.nodes.reserve(t.nodes.capacity());
    copy.names.reserve(t.names.capacity());
    copy = t;
    // The graft consumes its input through std::move, so each round needs its own copy of the
    // walked folder.
    kv::Tree f = *fresh;
    auto t0 = Clock::now();
    // The sums are taken from the copy before the graft changes it, then passed on by pointer. The
    // two parts have separate clocks.
    kv::GraftSums sums(copy, big);
    sums.step(copy, 0);
    pass = std::min(pass, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    kv::graft_subtree(copy, big, std::move(f), &sums);
    part = std::min(part, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  for (int i = 0; i < rounds; ++i) {
    kv::Tree copy;
    copy.nodes.reserve(t.nodes.capacity());
    copy.names.reserve(t.names.capacity());
    copy = t;
    // Repeated after the assignment so the capacity holds whatever the assignment did with it;
    // this costs nothing if it is still there.
    copy.nodes.reserve(t.nodes.capacity());
    copy.names.reserve(t.names.capacity());
    kv::Tree f = *fresh;
    auto t0 = Clock::now();
    kv::graft_subtree(copy, big, std::move(f));
    graft = std::min(graft, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The clock restarts here, so finalize_tree is timed alone, on the tree that was just grafted.
    t0 = Clock::now();
    kv::finalize_tree(copy);
    fin = std::min(fin, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("graft of %u files (capacity %zu) %9.1f ms\n", t.node(big).files, t.nodes.capacity(),
              graft);
  std::printf("%-32s %9.1f ms\n", "finalize_tree", fin);
  std::printf("%-32s %9.1f ms\n", "GraftSums pass (in slices)", pass);
  std::printf("%-32s %9.1f ms\n", "graft with the sums", part);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  auto made = kv::new_scan_state(argv[1]);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  // `t` below refers into this state, so it has to outlive the steps.
  auto st = *made;
  kv::walk_tree(st, {});
  const kv::Tree& t = st->tree;
  std::printf("%zu nodes\n", t.node_count());
  // The steps capture this by reference, so the list can be built while it is still empty. It is
  // filled before the first step runs, even when the filter leaves out the zones step.
  std::vector<uint8_t> zones;
  // Made outside the clock, so the copy step times only the copying; making the room has a step of
  // its own.
  kv::Tree room = kv::room_for_tree_copy(kv::tree_copy_size(t));
  // Each name is both the printed label and the text that the NAME-PART filter searches.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"walk_live (count)",
       [&] {
         // Using the count afterwards keeps the walk from being optimised away, and stops the run
         // if nothing was visited.
         size_t n = 0;
         kv::walk_live(t, 0, [&](kv::NodeId, const kv::Node&) { ++n; });
         if (n == 0) std::abort();
       }},
      {"walk_subtree_linear (count)",
       [&] {
         size_t n = 0;
         kv::for_each_live_file(t, 0, [&](kv::NodeId, const kv::Node&) { ++n; });
         if (n == 0) std::abort();
       }},
      {"room_for_tree_copy", [&] { (void)kv::room_for_tree_copy(kv::tree_copy_size(t)); }},
      {"copy_tree_into (room ready)", [&] { kv::copy_tree_into(t, room); }},
      {"zones_of_subtree", [&] { zones = kv::zones_of_subtree(t, 0); }},
      {"PathTable of every file",
       [&] {
         // Gathering the ids is part of the measured time, not only building the table.
         std::vector<kv::NodeId> ids;
         kv::for_each_live_file(t, 0, [&](kv::NodeId id, const kv::Node&) { ids.push_back(id); });
         kv::PathTable paths(t, ids);
         if (paths.size() != ids.size()) std::abort();
       }},
      {"collect_dupe_seeds 1 B", [&] { (void)kv::collect_dupe_seeds(t, 0, 1, {}); }},
      {"small_stuff_scan",
       [&] {
         size_t n = 0;
         (void)kv::small_stuff_scan(t, 0, zones, kv::keep_marks_of(t), n);
       }},
      {"offerable_in_path_order (small lists)",
       [&] {
         // The scan, the protected roots and the ordering of both lists all count here; steps
         // further down time some of these parts separately.
         size_t n = 0;
         const kv::SmallLists l = kv::small_stuff_scan(t, 0, zones, kv::keep_marks_of(t), n);
         const kv::remove::ProtectEnv env = kv::remove::system_protect_env();
         const kv::remove::ProtectedRoots roots = kv::remove::protected_roots(env);
         for (const auto* ids : {&l.empty_dirs, &l.zero_files})
           (void)kv::offerable_in_path_order(t, *ids, roots, env);
       }},
      {"SmallStuffPass in steps of 256 Ki ids",
       [&] {
         // A pass keeps its progress between calls, so every round starts a new one and steps it
         // until it reports the end. The step size is 262,144 ids.
         kv::SmallStuffPass pass(t, 0);
         while (!pass.step(t, size_t{1} << 18)) {}
         if (pass.finds().checkable.empty()) std::abort();
       }},
      {"add_offer_paths (small lists)",
       [&] {
         size_t n = 0;
         // Static, so the scan runs in the first round only and the minimum over later rounds
         // leaves it out. With ROUNDS of 1 the figure includes it.
         static const kv::SmallLists l = kv::small_stuff_scan(t, 0, zones, kv::keep_marks_of(t), n);
         for (const auto* ids : {&l.empty_dirs, &l.zero_files}) {
           kv::OfferPaths paths;
           kv::add_offer_paths(t, *ids, ids->size(), paths);
         }
       }},
      {"offerable_in_path_order from paths (small lists)",
       [&] {
         size_t n = 0;
         static const kv::SmallLists l = kv::small_stuff_scan(t, 0, zones, kv::keep_marks_of(t), n);
         // Also built in the first round only. Slot 0 belongs to the empty folders and slot 1 to
         // the zero-byte files; the calls below rely on that pairing.
         static const auto paths = [&] {
           std::vector<kv::OfferPaths> out(2);
           kv::add_offer_paths(t, l.empty_dirs, l.empty_dirs.size(), out[0]);
           kv::add_offer_paths(t, l.zero_files, l.zero_files.size(), out[1]);
           return out;
         }();
         // Looked up anew in each round, so this part stays in the measured time.
         const kv::remove::ProtectEnv env = kv::remove::system_protect_env();
         const kv::remove::ProtectedRoots roots = kv::remove::protected_roots(env);
         (void)kv::offerable_in_path_order(l.empty_dirs, paths[0], roots, env);
         (void)kv::offerable_in_path_order(l.zero_files, paths[1], roots, env);
       }},
      {"PathTable of the small lists",
       [&] {
         size_t n = 0;
         static const kv::SmallLists l = kv::small_stuff_scan(t, 0, zones, kv::keep_marks_of(t), n);
         // Joining the two lists is timed together with the table.
         std::vector<kv::NodeId> both = l.empty_dirs;
         both.insert(both.end(), l.zero_files.begin(), l.zero_files.end());
         kv::PathTable paths(t, both);
         if (paths.size() != both.size()) std::abort();
       }},
      {"small_stuff_lists",
       [&] { (void)kv::small_stuff_lists(t, 0, zones, kv::keep_marks_of(t)); }},
      {"checkable_files", [&] { (void)kv::checkable_files(t, 0, zones, kv::keep_marks_of(t)); }},
      {"run_search \"a\"",
       [&] {
         kv::Query q;
         q.text = "a";
         q.limit = 200;
         (void)kv::run_search(t, q);
       }},
      {"run_search jpg",
       [&] {
         kv::Query q;
         q.exts = {"jpg"};
         q.limit = 200;
         (void)kv::run_search(t, q);
       }},
      {"type_sums", [&] { (void)kv::type_sums(t, 0, kv::Measure::Size); }},
      {"owner_files_of", [&] { (void)kv::owner_files_of(t, 0); }},
      {"match_rules", [&] { (void)kv::match_rules(t, 0, kv::cleanup_rules(), 1800000000, {}); }},
      {"type_breakdown", [&] { (void)kv::type_breakdown(t, 0); }},
      {"age_breakdown", [&] { (void)kv::age_breakdown(t, 0, 1800000000); }},
      {"top_files 100", [&] { (void)kv::top_files(t, 0, 100, {}, {}); }},
      {"long_path_files", [&] { (void)kv::long_path_files(t, 0, 260, SIZE_MAX); }},
      {"collect_dupe_candidates 1 B", [&] { (void)kv::collect_dupe_candidates(t, 0, 1, {}); }},
      {"folder_structure_signatures",
       [&] {
         auto g = kv::folder_structure_signatures(t, 0, zones, kv::kDupFolderMinSize);
         // The static initialiser prints the group count once, however many rounds run. It appears
         // before the step's own label, because that line is printed after all rounds are done.
         static bool once = (std::printf("(%zu structure groups) ", g.size()), true);
         (void)once;
       }},
  };
  // The graft of a refresh: the largest folder below the root walked again (once) and grafted
  // into a copy of the tree, the copy made before the clock starts.
  steps_graft(t, rounds, only);
  // The zones come first: the lists below read them.
  zones = kv::zones_of_subtree(t, 0);
  // The match is a case-sensitive substring: "small lists" selects four steps, and no filter runs
  // them all.
  for (const auto& [name, fn] : steps)
    if (only.empty() || std::string(name).find(only) != std::string::npos)
      std::printf("%-32s %9.1f ms\n", name, best_ms(rounds, fn));
  return 0;
}
