// Deleting, side by side with the desktop's tools, in one run: a permanent deletion of a
// generated 100,000-file tree (spread over folders, and one flat folder) against `rm -rf` on a
// fresh copy of the same tree, and moving 10,000 files to the trash against one `gio trash` of
// them. Every measurement gets freshly written files; the trash lives in a private data folder
// under the bench folder, never in the user's own.
//
//   kv_bench_delete DIR [FILES] [TRASH_FILES] [ROUNDS]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/remove/engine.h"
#include "gen_tree.h"
#include "tree_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The generated shape's files (no wide folder) or one flat folder of `files` files.
std::vector<kvbench::GenEntry> shape_entries(size_t files, bool flat) {
  std::vector<kvbench::GenEntry> out;
  if (flat) {
    out.push_back({"flat", 0, true});
    for (size_t i = 0; i < files; ++i)
      out.push_back({"flat/file-" + std::to_string(i) + ".dat", (i * 2654435761u) % 9000, false});
    return out;
  }
  kvbench::TreeShape shape;
  shape.wide_children = 0;
  shape.dir_percent = 16;
  shape.nodes = files * 6 / 5;
  size_t n = 0;
  kvbench::generate_tree_shape(shape, [&](const kvbench::GenEntry& e) {
    if (!e.is_dir && n >= files) return;
    if (!e.is_dir) ++n;
    out.push_back(e);
  });
  return out;
}

// A fresh tree below `root`, on the disk before anything is timed.
void write_tree(const std::string& root, const std::vector<kvbench::GenEntry>& entries) {
  fs::create_directories(root);
  kvbench::write_entries(root, entries);
  ::sync();
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a program with its arguments and returns its wall time in seconds (negative on failure).
double run_timed(const std::vector<std::string>& argv, const std::string& cwd = "") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  double t = since(t0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void permanent_case(const std::string& base, const char* name, size_t files, bool flat,
                    int rounds) {
  auto entries = shape_entries(files, flat);
  std::vector<double> ours, peer;
  uint64_t deleted = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string a = base + "/" + name + "-ours", b = base + "/" + name + "-rm";
    write_tree(a, entries);
    write_tree(b, entries);
    auto t0 = Clock::now();
    std::atomic<bool> stop{false};
    auto out = kv::remove::delete_permanently(base, a, stop, {}, {});
    ours.push_back(since(t0));
    deleted = out.files_deleted;
    if (fs::exists(a)) std::fprintf(stderr, "%s: our deletion left %s\n", name, a.c_str());
    peer.push_back(run_timed({"rm", "-rf", b}));
  }
  double o = median(ours), p = median(peer);
  std::printf("permanent %-6s %7llu files  ours %7.3f s  rm -rf %7.3f s  ratio %.2f\n", name,
              static_cast<unsigned long long>(deleted), o, p, p > 0 ? o / p : 0);
}

void trash_case(const std::string& base, size_t files, int rounds) {
  std::vector<kvbench::GenEntry> entries;
  entries.push_back({"items", 0, true});
  for (size_t i = 0; i < files; ++i)
    entries.push_back({"items/file-" + std::to_string(i) + ".txt", (i * 7919) % 3000, false});
  // A private trash on the bench folder's own file system, for us and for gio alike.
  const std::string data = base + "/data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::vector<double> ours, peer;
  size_t ok = 0;
  bool gio = true;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(data);
    fs::create_directories(data);
    const std::string a = base + "/trash-ours", b = base + "/trash-gio";
    write_tree(a, entries);
    write_tree(b, entries);
    std::vector<kv::remove::DeleteItem> items;
    for (size_t i = 1; i < entries.size(); ++i)
      items.push_back({a + "/" + entries[i].path, entries[i].size, 1, false, a});
    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    auto out = kv::remove::recycle_items(items, stop, 700, {});
    ours.push_back(since(t0));
    ok = 0;
    for (auto& o : out) ok += std::holds_alternative<kv::remove::outcome::Ok>(o);
    std::vector<std::string> argv = {"gio", "trash"};
    for (size_t i = 1; i < entries.size(); ++i) argv.push_back(entries[i].path);
    double t = run_timed(argv, b);
    if (t < 0) gio = false;
    peer.push_back(t);
    fs::remove_all(a);
    fs::remove_all(b);
  }
  fs::remove_all(data);
  double o = median(ours), p = median(peer);
  if (!gio) {
    std::printf("trash     %7zu files  ours %7.3f s  (%zu moved)  gio trash failed\n", files, o,
                ok);
    return;
  }
  std::printf("trash     %7zu files  ours %7.3f s  gio trash %7.3f s  ratio %.2f  (%zu moved)\n",
              files, o, p, p > 0 ? o / p : 0, ok);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [FILES] [TRASH_FILES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string base = fs::absolute(argv[1]).lexically_normal().string();
  const size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const size_t trash_files = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  fs::create_directories(base);
  std::printf("deleting below %s, %d rounds each (medians), %u threads\n", base.c_str(), rounds,
              std::thread::hardware_concurrency());
  permanent_case(base, "spread", files, false, rounds);
  permanent_case(base, "flat", files, true, rounds);
  trash_case(base, trash_files, rounds);
  return 0;
}
