// Exports of every file of a tree on disk (normally the generated million-entry tree written by
// kv_bench_write_tree), beside `find -printf` of the same facts into a file, and the owners count
// beside `find -printf '%U %s'`, in the same run. The tree is scanned once first; the exports read
// the index as the export job does. Prints one JSON object: wall seconds (median of the runs),
// peak heap above the scanned tree for our side, peak resident memory for find, file sizes.
//
//   kv_bench_export TREE_DIR OUT_DIR [RUNS]   (kv_bench_measure must lie beside it)
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/scan/scan_state.h"
#include "core/scan/walk.h"
#include "core/views/export.h"
#include "core/views/owners.h"

extern char** environ;

namespace {

// Heap bytes in use and their peak, so the export's own memory can be told apart from the tree.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_live.fetch_add(n) + n;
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

double secs_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Cost {
  double wall = 0;
  double mib = 0;  // our heap peak above the start, or find's peak resident memory
};

// One run of find through kv_bench_measure, so that its peak memory is its own and not the
// pages of this large process that a forked child holds until it execs.
Cost run_find(const std::string& measure, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const auto t0 = Clock::now();
  std::vector<char*> argv{const_cast<char*>(measure.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, measure.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double wall = secs_since(t0);
  double measured = wall;
  long rss = 0;
  int code = 1;
  if (std::sscanf(text.c_str(), "{\"wall\":%lf,\"cpu\":%*f,\"maxrssKiB\":%ld,\"exit\":%d",
                  &measured, &rss, &code) != 3 ||
      code != 0) {
    std::fprintf(stderr, "find failed: %s\n", text.c_str());
    std::exit(1);
  }
  return {measured, static_cast<double>(rss) / 1024.0};
}

template <class Fn>
Cost run_ours(Fn fn) {
  const int64_t base = g_live.load();
  g_peak.store(base);
  const auto t0 = Clock::now();
  fn();
  return {secs_since(t0), static_cast<double>(g_peak.load() - base) / 1048576.0};
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TREE_DIR OUT_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string out = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  // kv_bench_measure lies beside this program.
  const std::string self = argv[0];
  const std::string measure = self.substr(0, self.rfind('/') + 1) + "kv_bench_measure";
  kv::set_current_language(kv::Language::En);

  auto made = kv::new_scan_state(root);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  auto state = *made;
  kv::walk_tree(state, {});
  const kv::Tree& tree = state->tree;
  std::vector<kv::NodeId> files;
  kv::walk_live(tree, 0, [&](kv::NodeId id, const kv::Node&) { files.push_back(id); });
  const double tree_mib = static_cast<double>(g_live.load()) / 1048576.0;

  std::map<std::string, std::vector<double>> wall;
  std::map<std::string, double> mib;
  auto note = [&](const std::string& name, Cost c) {
    wall[name].push_back(c.wall);
    mib[name] = std::max(mib[name], c.mib);
  };
  const std::string csv = out + "/all.csv", xlsx = out + "/all.xlsx", floor = out + "/floor.txt";
  uint64_t owners_files = 0;
  for (int r = 0; r < runs; ++r) {
    note("find listing", run_find(measure, {"find", root, "-type", "f", "-fprintf", floor,
                                            "%f,%s,%TY-%Tm-%Td,%h\\n"}));
    note("csv export", run_ours([&] {
           kv::Table t = kv::rows_table(tree, files, "All files");
           if (auto ok = kv::export_to_path(kv::ExportFormat::Csv, t, nullptr, csv); !ok) {
             std::fprintf(stderr, "%s\n", ok.error().c_str());
             std::exit(1);
           }
         }));
    note("xlsx export", run_ours([&] {
           kv::Table t = kv::rows_table(tree, files, "All files");
           if (auto ok = kv::export_to_path(kv::ExportFormat::Xlsx, t, nullptr, xlsx); !ok) {
             std::fprintf(stderr, "%s\n", ok.error().c_str());
             std::exit(1);
           }
         }));
    note("find owners", run_find(measure, {"find", root, "!", "-type", "d", "-fprintf",
                                           out + "/owners.txt", "%U %s\\n"}));
    note("owners count", run_ours([&] {
           // As the job does it: a copy of the tree, then the queries on the copy.
           kv::Tree copy = tree;
           kv::OwnersJob job;
           kv::OwnersResult res = kv::count_owners(copy, 0, job, kv::system_owner_calls());
           owners_files = 0;
           for (const kv::OwnerRow& row : res.rows) owners_files += row.files;
         }));
  }
  const double floor_s = median(wall["find listing"]);
  const double owners_floor = median(wall["find owners"]);
  std::printf("{\"files\":%zu,\"treeHeapMiB\":%.1f,\"runs\":%d,\n", files.size(), tree_mib, runs);
  std::printf(" \"fileMiB\":{\"csv\":%.1f,\"xlsx\":%.1f,\"floor\":%.1f},\n",
              static_cast<double>(file_size(csv)) / 1048576.0,
              static_cast<double>(file_size(xlsx)) / 1048576.0,
              static_cast<double>(file_size(floor)) / 1048576.0);
  std::printf(" \"ownersFiles\":%llu,\n \"tools\":{\n",
              static_cast<unsigned long long>(owners_files));
  bool first = true;
  for (const auto& [name, w] : wall) {
    const double m = median(w);
    const bool owners = name.find("owner") != std::string::npos;
    std::printf("%s  \"%s\":{\"wallS\":%.3f,\"peakMiB\":%.1f,\"perFloor\":%.2f}",
                first ? "" : ",\n", name.c_str(), m, mib[name],
                m / (owners ? owners_floor : floor_s));
    first = false;
  }
  std::printf("\n }}\n");
  return 0;
}
