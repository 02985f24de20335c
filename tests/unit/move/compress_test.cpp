#include "core/move/compress.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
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

TEST(CompressRun, FailuresCancelAndEmptyFolder) {
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  const std::string d = env.path("run");
  for (int i = 0; i < 9; ++i) write(d + "/sub/f" + std::to_string(i), std::string(10 + i, 'a'));
  std::vector<std::string> calls;
  CompressOps ops;
  ops.allocated = [](const std::string&) { return uint64_t{4096}; };
  ops.set = [&](const std::string& p, bool) -> std::expected<void, kv::os::OsError> {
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
  auto r = kv::os::set_compression(env.path("f"), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EOPNOTSUPP);
  EXPECT_FALSE(kv::os::can_compress("/dev/shm"));
}

namespace {

// Runs a program and gives its standard output, or none when it fails.
std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// The "Disk Usage" column of compsize's TOTAL line.
uint64_t compsize_disk(const std::string& dir) {
  auto out = run("compsize -b '" + dir + "' 2>/dev/null");
  if (!out) return 0;
  auto at = out->find("\nTOTAL");
  if (at == std::string::npos) return 0;
  unsigned perc = 0;
  unsigned long long disk = 0;
  std::sscanf(out->c_str() + at + 1, "TOTAL %u%% %llu", &perc, &disk);
  return disk;
}

}  // namespace

// On a btrfs image mounted in a mount namespace of a child process, so that nothing outside
// the test sees the mount and a failed test leaves none behind.
TEST(CompressRun, BtrfsCompressAndUncompressAgreeWithCompsize) {
  kv::set_current_language(kv::Language::En);
  kvtest::TempEnv env;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the loop mount and the extent query";
  if (!run("command -v mkfs.btrfs compsize >/dev/null"))
    GTEST_SKIP() << "mkfs.btrfs or compsize is missing";
  const std::string img = env.path("btrfs.img");
  const std::string mnt = env.path("mnt");
  fs::create_directories(mnt);
  if (!run("truncate -s 300M '" + img + "' && mkfs.btrfs -q '" + img + "' >/dev/null 2>&1"))
    GTEST_SKIP() << "mkfs.btrfs failed";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& s) { (void)!::write(report[1], s.data(), s.size()); };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      say("skip: no private mount namespace");
      ::_exit(0);
    }
    if (!run("mount -o loop '" + img + "' '" + mnt + "' 2>/dev/null")) {
      say("skip: the loop mount was refused");
      ::_exit(0);
    }
    const std::string d = mnt + "/data";
    std::map<std::string, std::string> files = {
        {d + "/a.txt", word_text(3 << 20, 1)},
        {d + "/sub/b.txt", word_text(1 << 20, 2)},
        {d + "/sub/noise.bin", random_bytes(512 << 10, 3)},
    };
    for (const auto& [p, b] : files) write(p, b);
    ::sync();
    struct stat before {};
    ::stat((d + "/a.txt").c_str(), &before);

    const uint64_t disk_before = compsize_disk(d);
    const auto est = compress_estimate_of(d);
    CompressProgress progress;
    std::atomic<bool> cancel{false};
    const auto on = compress_folder(d, true, progress, cancel);
    ::sync();
    const uint64_t disk_on = compsize_disk(d);
    CompressProgress p2;
    const auto off = compress_folder(d, false, p2, cancel);
    ::sync();
    const uint64_t disk_off = compsize_disk(d);
    bool intact = true;
    for (const auto& [p, b] : files) intact = intact && slurp(p) == b;
    struct stat after {};
    ::stat((d + "/a.txt").c_str(), &after);
    char line[512];
    std::snprintf(line, sizeof line, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %d %d %d %llu",
                  (unsigned long long)est.alloc_now, (unsigned long long)est.alloc_after,
                  (unsigned long long)on.alloc_before, (unsigned long long)on.alloc_after,
                  (unsigned long long)disk_on, (unsigned long long)off.alloc_after,
                  (unsigned long long)disk_off, (unsigned long long)on.failed,
                  (unsigned long long)off.failed, intact ? 1 : 0,
                  after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                      after.st_mtim.tv_nsec == before.st_mtim.tv_nsec,
                  kv::os::can_compress(d) ? 1 : 0, (unsigned long long)disk_before);
    say(line);
    (void)run("umount '" + mnt + "'");
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got.substr(6);
  unsigned long long now = 0, est_after = 0, before = 0, after_on = 0, disk_on = 0, after_off = 0,
                     disk_off = 0, failed_on = 0, failed_off = 0, disk_before = 0;
  int intact = 0, times = 0, btrfs = 0;
  ASSERT_EQ(std::sscanf(got.c_str(), "%llu %llu %llu %llu %llu %llu %llu %llu %llu %d %d %d %llu",
                        &now, &est_after, &before, &after_on, &disk_on, &after_off, &disk_off,
                        &failed_on, &failed_off, &intact, &times, &btrfs, &disk_before),
            13)
      << got;
  std::printf(
      "btrfs: now %llu (compsize %llu), estimate %llu, compressed %llu (compsize %llu), "
      "uncompressed %llu "
      "(compsize %llu)\n",
      now, disk_before, est_after, after_on, disk_on, after_off, disk_off);
  EXPECT_EQ(btrfs, 1);
  EXPECT_EQ(failed_on + failed_off, 0u);
  EXPECT_EQ(before, now);
  EXPECT_EQ(before, disk_before);
  EXPECT_EQ(after_on, disk_on);
  EXPECT_EQ(after_off, disk_off);
  EXPECT_LT(after_on, before * 3 / 4);
  EXPECT_GE(after_off, (4u << 20) + (512u << 10));
  EXPECT_EQ(intact, 1);
  EXPECT_EQ(times, 1);
  // The estimate packs with a faster, weaker compressor than the file system's own, so it lies
  // between the real result and the space taken now.
  EXPECT_GE(est_after, after_on);
  EXPECT_LE(est_after, now);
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
  ops.set = [&](const std::string& p, bool) -> std::expected<void, kv::os::OsError> {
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
  {
    std::lock_guard lk(job->m);
    EXPECT_FALSE(job->result.has_value());
    EXPECT_FALSE(job->elapsed_ms.has_value());
  }
  job->cancel.store(true);
  go.set_value();
  t.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(job->running.load());
  std::lock_guard lk(job->m);
  ASSERT_TRUE(job->result.has_value());
  EXPECT_TRUE(job->elapsed_ms.has_value());
  EXPECT_TRUE(job->result->cancelled);
  EXPECT_EQ(switched.load(), 1);
  EXPECT_EQ(job->result->alloc_after, 3u * 4096u);
  EXPECT_NE(log.find("[compress] on " + d + ": 12288 -> 12288 bytes on disk, 0 failed\n"),
            std::string::npos)
      << log;
}
