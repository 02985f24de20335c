#include "core/move/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "btrfs_image.h"
#include "core/frame/i18n.h"
#include "core/os/btrfs.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using namespace kv::move;

namespace {

void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Read in blocks: a character at a time, the unoptimised sanitizer build took most of a minute
// for the 216 MiB the tests read back.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text of a few thousand made-up words: it compresses to roughly half, like source code.
std::string word_text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = 3 + static_cast<int>(rng() % 7); k > 0; --k)
      w += static_cast<char>('a' + rng() % 10);
    words.push_back(w);
  }
  std::string s;
  while (s.size() < n) s += words[rng() % words.size()] + ' ';
  s.resize(n);
  return s;
}

CompressOps fixed_alloc(uint64_t each) {
  auto ops = system_compress_ops();
  ops.allocated = [each](const std::string&) { return each; };
  return ops;
}

}  // namespace

TEST(CompressEstimate, SamplingArithmetic) {
  kvtest::TempEnv env;
  const std::string d = env.path("est");
  // One 10,000-byte file of zeros that takes 10,000 bytes: one chunk of raw4k 12,288 that packs
  // into one unit, so 10,000 × 4,096 / 12,288.
  write(d + "/one/zeros", std::string(10000, '\0'));
  auto one = compress_estimate_of(d + "/one", fixed_alloc(10000));
  EXPECT_EQ(one.files, 1u);
  EXPECT_EQ(one.alloc_now, 10000u);
  EXPECT_EQ(one.alloc_after, 3333u);
  EXPECT_EQ(one.sampled_bytes, 10000u);

  // Only the first MiB of a big file is read; small files are read whole; random bytes keep
  // their size, and the first MiB of zeros packs each 64 KiB chunk into one unit.
  write(d + "/mix/big", std::string(3 << 20, '\0'));
  write(d + "/mix/small", random_bytes(100, 1));
  write(d + "/mix/noise", random_bytes(200000, 2));
  auto mix = compress_estimate_of(d + "/mix");
  EXPECT_EQ(mix.files, 3u);
  EXPECT_EQ(mix.bytes, (3u << 20) + 200100u);
  EXPECT_EQ(mix.sampled_files, 3u);
  EXPECT_EQ(mix.sampled_bytes, (1u << 20) + 200100u);
  EXPECT_LT(mix.alloc_after, mix.alloc_now);

  write(d + "/rand/a", random_bytes(300000, 3));
  write(d + "/rand/b", random_bytes(70000, 4));
  auto rand = compress_estimate_of(d + "/rand");
  EXPECT_EQ(rand.alloc_after, rand.alloc_now);  // the factor is never above 1

  for (int i = 0; i < 4; ++i) write(d + "/empty/e" + std::to_string(i), "");
  auto empty = compress_estimate_of(d + "/empty", fixed_alloc(4096));
  EXPECT_EQ(empty.sampled_files, 4u);
  EXPECT_EQ(empty.sampled_bytes, 0u);
  EXPECT_EQ(empty.alloc_after, empty.alloc_now);

  auto none = compress_estimate_of(d + "/missing");
  EXPECT_EQ(none.files + none.bytes + none.alloc_now + none.alloc_after + none.sampled_files +
                none.sampled_bytes,
            0u);
}

// Beyond 2,000 files the rest is scaled by the ratio of what was sampled.
TEST(CompressEstimate, AttemptBudgetAndLinksLeftOut) {
  kvtest::TempEnv env;
  const std::string d = env.path("many");
  for (int i = 0; i < 2500; ++i) write(d + "/f" + std::to_string(i), std::string(5000, 'x'));
  write(env.path("outside/huge"), std::string(1 << 20, 'y'));
  fs::create_directory_symlink(env.path("outside"), d + "/link");
  auto e = compress_estimate_of(d, fixed_alloc(8192));
  EXPECT_EQ(e.files, 2500u);  // the link's target is neither listed nor followed
  EXPECT_EQ(e.sampled_files, 2000u);
  EXPECT_EQ(e.sampled_bytes, 2000u * 5000u);
  // Each file: raw4k 8,192, comp4k 4,096: a factor of one half for all 2,500.
  EXPECT_EQ(e.alloc_after, 2500u * 4096u);
  auto listing = list_compress_files(d);
  EXPECT_TRUE(listing.folders.empty());
}

// Depth first: a folder's files, then each of its folders' trees whole, each folder before what
// it holds; only regular files and real folders.
TEST(CompressListing, DepthFirstRegularFilesAndFoldersOnly) {
  kvtest::TempEnv env;
  const std::string d = env.path("tree");
  for (const char* f : {"top", "a/af", "a/x/deep", "a/y/ay", "b/bf", "b/z/bz"})
    write(d + "/" + f, f);
  fs::create_directory_symlink(d + "/a", d + "/b/to_a");
  fs::create_symlink(d + "/top", d + "/b/to_top");
  ASSERT_EQ(::mkfifo((d + "/a/pipe").c_str(), 0600), 0);
  const auto listing = list_compress_files(d);
  std::vector<std::string> files, folders = listing.folders;
  for (const auto& f : listing.files) {
    files.push_back(f.path.substr(d.size() + 1));
    struct stat st {};
    ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
    EXPECT_EQ(f.size, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(f.ino, st.st_ino);
  }
  for (auto& f : folders) f = f.substr(d.size() + 1);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(files),
            (std::vector<std::string>{"a/af", "a/x/deep", "a/y/ay", "b/bf", "b/z/bz", "top"}));
  EXPECT_EQ(sorted(folders), (std::vector<std::string>{"a", "a/x", "a/y", "b", "b/z"}));
  // What lies below one folder is listed together, that folder's own files first; each folder
  // is followed by the folders it holds.
  struct Group {
    std::string under, first;
  } groups[] = {
      {"a/", "a/af"}, {"b/", "b/bf"}, {"a/x/", "a/x/deep"}, {"a/y/", "a/y/ay"}, {"b/z/", "b/z/bz"}};
  for (const Group& g : groups) {
    std::vector<size_t> at;
    for (size_t i = 0; i < files.size(); ++i)
      if (files[i].starts_with(g.under)) at.push_back(i);
    ASSERT_FALSE(at.empty()) << g.under;
    EXPECT_EQ(at.back() - at.front() + 1, at.size()) << g.under;
    EXPECT_EQ(files[at.front()], g.first);
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    size_t end = i + 1;
    while (end < folders.size() && folders[end].starts_with(folders[i] + "/")) ++end;
    for (size_t j = end; j < folders.size(); ++j)
      EXPECT_FALSE(folders[j].starts_with(folders[i] + "/")) << folders[j];
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(folders[j].starts_with(folders[i] + "/"));
  }
  EXPECT_EQ(files.front(), "top");
}

TEST(CompressRun, FailuresCancelAndEmptyFolder) {
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  const std::string d = env.path("run");
  for (int i = 0; i < 9; ++i) write(d + "/sub/f" + std::to_string(i), std::string(10 + i, 'a'));
  std::vector<std::string> calls;
  CompressOps ops;
  ops.allocated = [](const std::string&) { return uint64_t{4096}; };
  ops.held = [](const FileIds&) { return FileIds{}; };
  ops.set = [&](const std::string&, const std::string& p,
                bool) -> std::expected<void, kv::os::OsError> {
    calls.push_back(p);
    if (p.back() >= '2' && p.back() <= '8' && p.find("/sub/f") != std::string::npos)
      return std::unexpected(kv::os::os_error(EPERM));
    return {};
  };
  CompressProgress progress;
  std::atomic<bool> cancel{false};
  auto r = compress_folder(d, true, progress, cancel, ops);
  EXPECT_EQ(r.files, 9u);
  EXPECT_EQ(r.failed, 7u);
  ASSERT_EQ(r.failures.size(), 5u);
  const auto listing = list_compress_files(d);
  std::vector<std::string> failing;
  for (const auto& f : listing.files)
    if (f.path.back() >= '2' && f.path.back() <= '8') failing.push_back(f.path);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(r.failures[i], failing[i] + " (Operation not permitted (os error 1))");
  EXPECT_EQ(progress.done_bytes.load(), progress.total_bytes.load());
  EXPECT_EQ(progress.total_bytes.load(), 9u * 10u + 36u);
  EXPECT_EQ(r.alloc_before, 9u * 4096u);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], d);  // the folder first, then its folders
  EXPECT_EQ(calls[1], d + "/sub");

  calls.clear();
  cancel.store(true);
  CompressProgress p2;
  auto c = compress_folder(d, false, p2, cancel, ops);
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(calls.size(), 2u);  // only the folders were switched
  EXPECT_EQ(c.alloc_after, 9u * 4096u);
  EXPECT_EQ(p2.done_bytes.load(), 0u);

  calls.clear();
  fs::create_directories(env.path("blank"));
  CompressProgress p3;
  std::atomic<bool> go{false};
  auto e = compress_folder(env.path("blank"), true, p3, go, ops);
  EXPECT_EQ(e.files + e.failed + e.alloc_before + e.alloc_after, 0u);
  EXPECT_EQ(calls, std::vector<std::string>{env.path("blank")});
}

TEST(CompressRun, OtherFileSystemsNeverClaimCompression) {
  kvtest::TempEnv env;
  write(env.path("f"), "abc");
  EXPECT_FALSE(kv::os::can_compress(env.path("f")));
  auto dir = kv::os::open_dir(env.root());
  ASSERT_TRUE(dir.has_value());
  for (bool on : {true, false}) {
    auto r = kv::os::set_compression_at(*dir, "f", on);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EOPNOTSUPP);
  }
  EXPECT_FALSE(kv::os::can_compress("/dev/shm"));
}

namespace {

// The "Disk Usage" column of compsize's TOTAL line.
uint64_t compsize_disk(const std::string& dir) {
  auto out = kvtest::shell_out("compsize -b '" + dir + "' 2>/dev/null");
  if (!out) return 0;
  auto at = out->find("\nTOTAL");
  if (at == std::string::npos) return 0;
  unsigned perc = 0;
  unsigned long long disk = 0;
  std::sscanf(out->c_str() + at + 1, "TOTAL %u%% %llu", &perc, &disk);
  return disk;
}

// How many of the file's extents are stored compressed.
int encoded_extents(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<uint8_t> area(sizeof(fiemap) + 512 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(area.data());
  int encoded = 0;
  for (uint64_t start = 0;;) {
    std::memset(area.data(), 0, area.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 512;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      if (e.fe_flags & FIEMAP_EXTENT_ENCODED) ++encoded;
      last = e.fe_flags & FIEMAP_EXTENT_LAST;
      start = e.fe_logical + e.fe_length;
    }
    if (last) break;
  }
  ::close(fd);
  return encoded;
}

struct Times {
  struct timespec atime, mtime;
  bool operator==(const Times& o) const {
    return atime.tv_sec == o.atime.tv_sec && atime.tv_nsec == o.atime.tv_nsec &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
Times times_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_atim, st.st_mtim};
}

// Ends the helper processes of a test on every way out of it.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
};

uint64_t blocks_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace

TEST(CompressRun, BtrfsCompressAndUncompressAgreeWithCompsize) {
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  if (!kvtest::shell_out("command -v compsize >/dev/null")) GTEST_SKIP() << "compsize is missing";
  auto why = kvtest::run_on_btrfs(env, 300, "", [&](const std::string& mnt) {
    const std::string d = mnt + "/data";
    std::map<std::string, std::string> files = {
        {d + "/a.txt", word_text(3 << 20, 1)},
        {d + "/sub/b.txt", word_text(1 << 20, 2)},
        {d + "/sub/noise.bin", random_bytes(512 << 10, 3)},
    };
    for (const auto& [p, b] : files) write(p, b);
    ::sync();
    const Times before = times_of(d + "/a.txt");

    const uint64_t disk_before = compsize_disk(d);
    const auto est = compress_estimate_of(d);
    CompressProgress progress;
    std::atomic<bool> cancel{false};
    auto on = compress_folder(d, true, progress, cancel);
    ::sync();
    uint64_t disk_on = compsize_disk(d);
    // The kernel may leave ranges of a rewrite as they were on a machine short of memory (the
    // old extent then stays whole beside the new pieces); compressing again, as a user would,
    // rewrites them. The figures must agree with compsize after either run.
    if (on.alloc_after >= on.alloc_before * 3 / 4) {
      std::printf("btrfs: the first run left %llu of %llu bytes; compressing again\n",
                  (unsigned long long)on.alloc_after, (unsigned long long)on.alloc_before);
      EXPECT_EQ(on.alloc_after, disk_on);
      const uint64_t first_before = on.alloc_before;
      CompressProgress again;
      on = compress_folder(d, true, again, cancel);
      on.alloc_before = first_before;
      ::sync();
      disk_on = compsize_disk(d);
    }
    CompressProgress p2;
    const auto off = compress_folder(d, false, p2, cancel);
    ::sync();
    const uint64_t disk_off = compsize_disk(d);
    std::printf(
        "btrfs: now %llu (compsize %llu), estimate %llu, compressed %llu (compsize %llu), "
        "uncompressed %llu (compsize %llu)\n",
        (unsigned long long)est.alloc_now, (unsigned long long)disk_before,
        (unsigned long long)est.alloc_after, (unsigned long long)on.alloc_after,
        (unsigned long long)disk_on, (unsigned long long)off.alloc_after,
        (unsigned long long)disk_off);
    EXPECT_TRUE(kv::os::can_compress(d));
    EXPECT_EQ(on.failed + off.failed, 0u);
    EXPECT_EQ(on.alloc_before, est.alloc_now);
    EXPECT_EQ(on.alloc_before, disk_before);
    EXPECT_EQ(on.alloc_after, disk_on);
    EXPECT_EQ(off.alloc_after, disk_off);
    EXPECT_LT(on.alloc_after, on.alloc_before * 3 / 4);
    EXPECT_GE(off.alloc_after, (4u << 20) + (512u << 10));
    EXPECT_EQ(times_of(d + "/a.txt"), before);
    for (const auto& [p, b] : files) EXPECT_EQ(slurp(p), b) << p;
    // The estimate packs with a faster, weaker compressor than the file system's own, so it lies
    // between the real result and the space taken now.
    EXPECT_GE(est.alloc_after, on.alloc_after);
    EXPECT_LE(est.alloc_after, est.alloc_now);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// Turning compression off while another process writes random blocks of a file loses none of
// them; a sparse file keeps its holes; a file another program holds is skipped; no file's dates
// change; and data not yet written back is measured by what it will take.
TEST(CompressRun, BtrfsUncompressKeepsOtherWritesHolesAndHeldFiles) {
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  const std::string log_path = env.path("writes.log");
  auto why = kvtest::run_on_btrfs(env, 700, "compress=zstd", [&](const std::string& mnt) {
    const std::string d = mnt + "/data";
    const std::string big = d + "/big.txt", sparse = d + "/vm.img", held = d + "/held.txt";
    write(big, word_text(64 << 20, 4));
    const std::string fresh = random_bytes(8 << 20, 5);
    write(d + "/fresh.bin", fresh);
    EXPECT_EQ(kv::os::allocated_size(d + "/fresh.bin"), fresh.size());
    const std::string data = word_text(2 << 20, 6);
    {
      const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 152 << 20), 0);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 10 << 20), (ssize_t)data.size());
      ::close(fd);
    }
    const std::string held_text = word_text(1 << 20, 7);
    write(held, held_text);
    CompressProgress progress;
    std::atomic<bool> cancel{false};
    ASSERT_EQ(compress_folder(d, true, progress, cancel).failed, 0u);
    ::sync();
    ASSERT_GT(encoded_extents(big), 0);
    ASSERT_GT(encoded_extents(held), 0);
    const Times sparse_times = times_of(sparse), held_times = times_of(held);

    // The writer counts its writes in shared memory; each block holds its sequence number, and
    // the log names the block each number went to.
    struct Shared {
      std::atomic<bool> go{false}, stop{false};
      std::atomic<uint64_t> writes{0};
    };
    auto* sh = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(sh, MAP_FAILED);
    new (sh) Shared;
    Reaper reaper;
    std::fflush(nullptr);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      FILE* log = std::fopen(log_path.c_str(), "w");
      std::mt19937 rng(8);
      while (!sh->go.load()) ::sched_yield();
      for (uint32_t seq = 1; !sh->stop.load(); ++seq) {
        const off_t at = static_cast<off_t>(rng() % (16 << 8)) * 4096;
        std::vector<uint32_t> block(1024, seq);
        // Opened for each write only, so the check for holders before the run does not see it.
        const int fd = ::open(big.c_str(), O_WRONLY);
        if (fd < 0 || ::pwrite(fd, block.data(), 4096, at) != 4096) ::_exit(2);
        ::close(fd);
        std::fprintf(log, "%lld %u\n", (long long)at, seq);
        sh->writes.fetch_add(1);
      }
      std::fclose(log);
      ::_exit(0);
    }
    reaper.pids.push_back(writer);
    // Another program holds this one for the whole run.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(held.c_str(), O_RDONLY);
      (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
      ::pause();
      ::_exit(0);
    }
    reaper.pids.push_back(holder);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    auto ops = system_compress_ops();
    auto real_set = ops.set;
    ops.set = [&](const std::string& root, const std::string& p, bool on) {
      if (p == big) {
        sh->go.store(true);
        while (sh->writes.load() < 200) ::sched_yield();
      }
      return real_set(root, p, on);
    };
    CompressProgress p2;
    const auto off = compress_folder(d, false, p2, cancel, ops);
    const uint64_t at_end = sh->writes.load();
    while (sh->writes.load() < at_end + 200) ::sched_yield();
    sh->stop.store(true);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    reaper.pids.erase(reaper.pids.begin());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::sync();

    // The big file is uncompressed, or said to be in use when the writer kept the kernel from
    // rewriting some of it.
    const bool big_left = encoded_extents(big) > 0;
    std::vector<std::string> want = {held + " (in use by another program)"};
    if (big_left) want.push_back(big + " (in use by another program)");
    std::sort(want.begin(), want.end());
    auto got = off.failures;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(off.failed, want.size());
    EXPECT_GT(encoded_extents(held), 0) << "the held file was left as it was";
    EXPECT_EQ(times_of(held), held_times);
    EXPECT_EQ(times_of(sparse), sparse_times);
    EXPECT_EQ(slurp(held), held_text);

    std::map<long long, uint32_t> last;
    std::ifstream log(log_path);
    long long at;
    uint32_t seq;
    size_t writes = 0;
    while (log >> at >> seq) {
      last[at] = seq;
      ++writes;
    }
    EXPECT_GE(writes, 400u);
    const std::string now = slurp(big);
    size_t lost = 0;
    for (const auto& [off_at, want] : last) {
      uint32_t got = 0;
      std::memcpy(&got, now.data() + off_at, 4);
      if (got != want) ++lost;
    }
    EXPECT_EQ(lost, 0u) << "of " << last.size() << " blocks written during the run";

    EXPECT_EQ(encoded_extents(sparse), 0);
    EXPECT_EQ(blocks_of(sparse), data.size()) << "the holes stay holes";
    const std::string vm = slurp(sparse);
    EXPECT_EQ(vm.size(), 152u << 20);
    EXPECT_EQ(vm.substr(10 << 20, data.size()), data);
    EXPECT_EQ(vm.find_first_not_of('\0'), size_t{10} << 20);
    ::munmap(sh, sizeof(Shared));
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The worker stores the result before it says it has ended, and a replaced run stops at its
// next file.
TEST(CompressRun, JobEndsWithResultAndStopsWhenCancelled) {
  kvtest::TempEnv env;
  const std::string d = env.path("job");
  for (int i = 0; i < 3; ++i) write(d + "/f" + std::to_string(i), "abc");
  std::atomic<int> switched{0};
  std::promise<void> first_file;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  CompressOps ops;
  ops.allocated = [](const std::string&) { return uint64_t{4096}; };
  ops.held = [](const FileIds&) { return FileIds{}; };
  ops.set = [&](const std::string&, const std::string& p,
                bool) -> std::expected<void, kv::os::OsError> {
    if (p.find("/f") != std::string::npos && switched.fetch_add(1) == 0) {
      first_file.set_value();
      go_f.wait();
    }
    return {};
  };
  auto job = new_compress_job();
  EXPECT_TRUE(job->started);
  EXPECT_TRUE(job->running.load());
  testing::internal::CaptureStderr();
  std::thread t([&] { compress_thread_main(d, d, job, true, ops); });
  first_file.get_future().wait();
  EXPECT_FALSE(job->result().has_value());
  job->cancel.store(true);
  go.set_value();
  t.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(job->running.load());
  const auto run = job->result();
  ASSERT_TRUE(run.has_value());
  EXPECT_GE(run->elapsed_ms, 0.0);
  EXPECT_TRUE(run->value.cancelled);
  EXPECT_EQ(switched.load(), 1);
  EXPECT_EQ(run->value.alloc_after, 3u * 4096u);
  EXPECT_NE(log.find("[compress] on " + d + ": 12288 -> 12288 bytes on disk, 0 failed\n"),
            std::string::npos)
      << log;
}
