// The damaged-file check over every picture and archive below a folder, as the job runs it:
// the folder is scanned, the checkable files are chosen and checked on four workers. Prints
// one JSON line with the counts and the seconds of the check alone.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/advice/damaged.h"
#include "core/advice/small.h"
#include "core/advice/zones.h"
#include "core/index/node_lists.h"
#include "core/scan/walk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv_bench_damaged FOLDER\n");
    return 2;
  }
  auto st = kv::new_scan_state(argv[1]);
  if (!st) {
    std::fprintf(stderr, "kv_bench_damaged: %s\n", st.error().c_str());
    return 1;
  }
  kv::walk_tree(*st, {});
  const kv::Tree& t = (*st)->tree;
  const auto zones = kv::zones_of_subtree(t, 0);
  auto targets =
      kv::damaged_check_targets(t, kv::checkable_files(t, 0, zones, kv::keep_marks_of(t)));
  kv::DamagedCheckJob job;
  const auto start = std::chrono::steady_clock::now();
  auto found = kv::run_damage_check(targets, job, 4);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"files\":%zu,\"found\":%zu,\"readBytes\":%llu,\"seconds\":%.3f}\n", targets.size(),
              found.size(), static_cast<unsigned long long>(job.read_bytes.load()), secs);
  return 0;
}
