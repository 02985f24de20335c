// The comparison with the previous scan on two generated trees of a million nodes, the second
// with 3 % of its files resized, removed or added and a few folders renamed, beside GNU diff of
// the two trees' sorted path-and-size listings in the same run, then the whole after-scan step and
// the longest time a command waited for the tree's lock meanwhile. Prints one JSON object.
//
//   kv_bench_compare [nodes] [runs]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/after_scan.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "core/scan/compare.h"
#include "core/scan/index_file.h"
#include "core/scan/publish.h"
#include "core/scan/scan_state.h"
#include "gen_tree.h"

extern char** environ;

namespace {

// Heap bytes in use and their peak, so the comparison's own memory can be told apart from the
// two trees it reads.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
}
void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  bool chance(uint64_t per_mille) { return next() % 1000 < per_mille; }
};

// The second scan: every file has a 3 % chance of a change (resized, removed, or a new file
// beside it, in equal parts), and eight folders near the top get new names.
class ChangedCopy {
 public:
  void operator()(const kvbench::GenEntry& e,
                  const std::function<void(const kvbench::GenEntry&)>& out) {
    kvbench::GenEntry c = e;
    const size_t slash = e.path.rfind('/');
    if (slash != std::string::npos) {
      auto it = renamed_.find(e.path.substr(0, slash));
      if (it != renamed_.end()) c.path = it->second + e.path.substr(slash);
    }
    if (e.is_dir) {
      const bool near_top = std::count(e.path.begin(), e.path.end(), '/') == 1;
      if (near_top && renames_ < 8 && rng_.chance(50)) {
        c.path += "-renamed";
        ++renames_;
      }
      if (c.path != e.path) renamed_.emplace(e.path, c.path);
      out(c);
      return;
    }
    if (!rng_.chance(30)) return out(c);
    switch (rng_.next() % 3) {
      case 0:
        c.size = c.size * 2 + 1;
        out(c);
        break;
      case 1:
        break;
      default: {
        out(c);
        c.path += ".new";
        c.size = 4096 + rng_.next() % 1'000'000;
        out(c);
      }
    }
  }

 private:
  Rng rng_{20260101};
  std::unordered_map<std::string, std::string> renamed_;
  int renames_ = 0;
};

// Sorted "path<TAB>size" lines of every node, the input a user would give diff.
void write_listing(const kv::Tree& t, const std::string& file) {
  std::vector<std::string> lines;
  lines.reserve(t.nodes.size());
  for (kv::NodeId id = 0; id < t.nodes.size(); ++id)
    lines.push_back(kv::full_path(t, id) + "\t" + std::to_string(t.node(id).size));
  std::sort(lines.begin(), lines.end());
  std::ofstream out(file, std::ios::binary);
  for (const auto& l : lines) out << l << '\n';
}

struct Run {
  double ms = 0;
  double max_rss_mb = 0;
};

// GNU diff run through kv_bench_measure, so that its peak memory is its own and not this large
// process's, which a child shares until it executes.
Run run_diff(const std::string& a, const std::string& b) {
  const std::string measure =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kv_bench_measure";
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {measure.c_str(), "diff", a.c_str(), b.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, measure.c_str(), &fa, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    std::fprintf(stderr, "kv_bench_compare: %s cannot be started\n", measure.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  double wall = 0;
  long rss = 0;
  int exit_code = 0;
  if (std::sscanf(out.c_str(), "{\"wall\":%lf,\"cpu\":%*f,\"maxrssKiB\":%ld,\"exit\":%d", &wall,
                  &rss, &exit_code) != 3 ||
      exit_code > 1) {
    std::fprintf(stderr, "kv_bench_compare: diff failed: %s\n", out.c_str());
    std::exit(1);
  }
  return Run{wall * 1000.0, static_cast<double>(rss) / 1024.0};
}

// The whole after-scan step on the second tree with the first saved as the previous index, in a
// fresh data folder; a probe thread that takes the tree's lock every 0.2 ms sees its longest hold.
struct AfterScanRun {
  double total_ms = 0;
  double longest_wait_ms = 0;
};

AfterScanRun run_after_scan(const kv::Tree& previous, const kv::Tree& current,
                            const std::string& base) {
  const std::string index = base + "/index";
  kv::IndexHeader h;
  h.root = "/bench";
  h.scanned_at = 1;
  h.files = previous.node(0).files;
  h.dirs = previous.node(0).dirs;
  h.bytes = previous.node(0).size;
  h.nodes = previous.nodes.size();
  if (!kv::save_index(index, previous, h)) std::exit(1);
  auto st = std::make_shared<kv::ScanState>();
  st->root = "/bench";
  kv::publish_tree(*st, kv::Tree(current), 0.0);
  std::atomic<bool> running{true};
  double longest = 0;
  std::thread probe([&] {
    while (running.load()) {
      const auto t = Clock::now();
      { std::lock_guard g(st->mutex); }
      longest = std::max(longest, ms_since(t));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto t0 = Clock::now();
  kv::after_scan(st, 1, index);
  AfterScanRun r{ms_since(t0), 0};
  running.store(false);
  probe.join();
  r.longest_wait_ms = longest;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  kvbench::TreeShape shape;
  // With the default share of folders the generator runs out of levels long before a million
  // entries and strings the rest into one chain ten thousand folders deep, whose listing alone
  // would take 18 GB; a slightly higher share fills the levels as a real disk does.
  shape.dir_percent = 14;
  if (argc > 1) shape.nodes = std::stoull(argv[1]);
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;

  const kv::Tree a = kvbench::build_generated_tree(shape);
  ChangedCopy change;
  const kv::Tree b = kvbench::build_tree_from(
      [&](const auto& out) {
        kvbench::generate_tree_shape(shape, [&](const kvbench::GenEntry& e) { change(e, out); });
      },
      shape.nodes);
  const kv::Tree a_again = a;

  std::vector<double> changed_ms, same_ms;
  double per_node = 0;
  kv::ScanDiff d;
  for (int i = 0; i < runs; ++i) {
    const int64_t before = g_live.load();
    g_peak.store(before);
    auto t0 = Clock::now();
    d = kv::diff_scan_trees(a, b, 50);
    changed_ms.push_back(ms_since(t0));
    per_node = static_cast<double>(g_peak.load() - before) / static_cast<double>(b.nodes.size());
    t0 = Clock::now();
    auto same = kv::diff_scan_trees(a, a_again, 50);
    same_ms.push_back(ms_since(t0));
    if (same.folders.size() + same.added.size() + same.removed.size() + same.resized.size())
      return 1;
  }

  char tmpl[] = "/var/tmp/kv-bench-compare-XXXXXX";
  const char* base = mkdtemp(tmpl);
  if (!base) return 1;
  const std::string la = std::string(base) + "/a.txt", lb = std::string(base) + "/b.txt";
  write_listing(a, la);
  write_listing(b, lb);
  std::vector<double> diff_ms;
  double diff_rss = 0;
  for (int i = 0; i < runs; ++i) {
    Run r = run_diff(la, lb);
    diff_ms.push_back(r.ms);
    diff_rss = std::max(diff_rss, r.max_rss_mb);
  }
  const AfterScanRun after = run_after_scan(a, b, base);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);

  const double ours = median(changed_ms), theirs = median(diff_ms);
  std::printf(
      "{\"nodesOld\":%zu,\"nodesNew\":%zu,\"runs\":%d,\"compareMs\":%.1f,\"unchangedMs\":%.3f,"
      "\"bytesPerNode\":%.3f,\"diffMs\":%.1f,\"diffMaxRssMB\":%.1f,\"ratioToDiff\":%.3f,"
      "\"afterScanMs\":%.1f,\"longestLockWaitMs\":%.1f,\"addedFiles\":%llu,\"removedFiles\":%llu,"
      "\"resizedFiles\":%llu,\"folderRows\":%zu}\n",
      a.nodes.size(), b.nodes.size(), runs, ours, median(same_ms), per_node, theirs, diff_rss,
      ours / theirs, after.total_ms, after.longest_wait_ms,
      static_cast<unsigned long long>(d.added_files),
      static_cast<unsigned long long>(d.removed_files),
      static_cast<unsigned long long>(d.resized_files), d.folders.size());
  return 0;
}
