// Digests against b3sum, and the hash cache: stamps, damage, other processes.
#include "core/dupes/hashes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/temp_env.h"

namespace {

using kv::DupeCandidate;
using kv::HashCache;
using kv::HashKind;
using kv::JobProgress;

// A fixed seed gives the same bytes on each run, because the standard fixes the output sequence of
// mt19937. The cast keeps the low eight bits of each number drawn.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller takes a stamp or a digest. An existing file is truncated in place and keeps its inode,
// which the stamp tests build on.
void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// High half of each byte first and in lower case, the form b3sum prints: 0xA3 becomes "a3".
std::string hex(const kv::Digest& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(k[b >> 4]);
    s.push_back(k[b & 15]);
  }
  return s;
}

// The path stands between single quotes in a shell command, so it must not hold one itself. If the
// command cannot start or prints nothing, the result is empty and matches no digest.
std::string b3sum(const std::string& path) {
  FILE* p = ::popen(("b3sum --no-names '" + path + "'").c_str(), "r");
  if (!p) return "";
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool have_b3sum() { return std::system("command -v b3sum >/dev/null 2>&1") == 0; }

// The sizes sit on both sides of one 64 KiB block and of two. At 131073 bytes the head covers
// offsets 0 to 65535 and the tail starts at 65537, so the byte at 65536 goes unread and the count
// stays at 131072.
TEST(Digests, QuickAndFullAgreeWithB3sumAtTheEdges) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  kvtest::TempEnv env;
  struct Case {
    size_t size;
    uint64_t read;  // content bytes the quick digest reads
  } cases[] = {{0, 0},           {1, 1},           {65536, 65536},    {65537, 65537},
               {131072, 131072}, {131073, 131072}, {10 << 20, 131072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = env.root() + "/f";
    const std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
    write(path, content);
    // The quick digest is the plain BLAKE3 of (u64 LE size, head, tail).
    std::string sample(8, '\0');
    // The size goes in front of the content, so files of different length get different samples
    // even where head and tail agree.
    uint64_t le = c.size;
    std::memcpy(sample.data(), &le, 8);
    if (c.size <= kv::kQuickWhole) {
      sample += content;
    } else {
      sample += content.substr(0, 65536);
      sample += content.substr(c.size - 65536);
    }
    write(env.root() + "/sample", sample);
    JobProgress p;
    auto q = kv::quick_hash_file(DupeCandidate{path, c.size, 0, 0}, p);
    ASSERT_TRUE(q);
    EXPECT_EQ(hex(q->digest), b3sum(env.root() + "/sample"));
    // Only content counts as read; the eight size bytes in the sample do not.
    EXPECT_EQ(p.read_bytes.load(), c.read);
    // A fresh progress, since the counters of the quick pass would otherwise add to those checked
    // below.
    JobProgress pf;
    auto f = kv::full_hash_file(DupeCandidate{path, c.size, 0, 0}, pf);
    ASSERT_TRUE(f);
    EXPECT_EQ(hex(f->digest), b3sum(path));
    EXPECT_EQ(pf.read_bytes.load(), c.size);
    EXPECT_EQ(pf.done_bytes.load(), c.size);
  }
}

TEST(Digests, ChangedOrSpecialFilesGiveNone) {
  kvtest::TempEnv env;
  const std::string path = env.root() + "/f";
  write(path, random_bytes(200000, 1));
  JobProgress p;
  // Recorded larger or smaller than the file is now: it changed since the scan.
  EXPECT_FALSE(kv::quick_hash_file(DupeCandidate{path, 300000, 0, 0}, p));
  EXPECT_FALSE(kv::quick_hash_file(DupeCandidate{path, 100, 0, 0}, p));
  ::mkfifo((env.root() + "/fifo").c_str(), 0644);
  // A plain blocking open of a FIFO without a writer waits for one, so a hash that opened it that
  // way would hang here instead of failing.
  EXPECT_FALSE(kv::quick_hash_file(DupeCandidate{env.root() + "/fifo", 5, 0, 0}, p));
  ::symlink(path.c_str(), (env.root() + "/link").c_str());
  // The target has exactly the recorded 200000 bytes, so a size check through the link would pass:
  // the link itself has to be refused.
  EXPECT_FALSE(kv::quick_hash_file(DupeCandidate{env.root() + "/link", 200000, 0, 0}, p));
  // All four calls above share this progress, so zero means that none of them read content before
  // giving up.
  EXPECT_EQ(p.read_bytes.load(), 0u);
  JobProgress cancelled;
  // Path and size are right this time, which leaves the flag as the only reason for an empty
  // result.
  cancelled.cancelled = true;
  EXPECT_FALSE(kv::full_hash_file(DupeCandidate{path, 200000, 0, 0}, cancelled));
}

// The digest is filler, not the hash of the file: the lookups depend on path, kind and stamp
// alone. The file must exist, because its stamp is taken here.
HashCache cache_of(const std::string& path, HashKind kind, uint8_t fill) {
  HashCache c;
  auto st = kv::os::stamp_of(path);
  kv::Digest d;
  d.fill(fill);
  kv::hash_cache_insert(c, path, kind, *st, d);
  return c;
}

TEST(HashCache, RoundTripAndStampsDecide) {
  kvtest::TempEnv env;
  const std::string a = env.root() + "/A.txt";
  const std::string lower = env.root() + "/a.txt";
  write(a, "same content");
  write(lower, "same content");
  HashCache c = cache_of(a, HashKind::Quick, 7);
  const std::string file = env.root() + "/kvdata/hash-cache.bin";
  ASSERT_TRUE(kv::save_hash_cache(c, file));
  HashCache back = kv::load_hash_cache(file);
  ASSERT_EQ(back.size(), 1u);
  auto now = kv::os::stamp_of(a);
  ASSERT_TRUE(kv::hash_cache_lookup(back, a, HashKind::Quick, *now));
  // Path and stamp match, but the kind is part of the key, so a quick digest never answers for a
  // full one.
  EXPECT_FALSE(kv::hash_cache_lookup(back, a, HashKind::Full, *now));
  // A case-distinct sibling is another file.
  EXPECT_FALSE(kv::hash_cache_lookup(back, lower, HashKind::Quick, *kv::os::stamp_of(lower)));

  // Rewritten with the same size and its modification time set back: the change time moved.
  struct stat st {};
  ::stat(a.c_str(), &st);
  // File times can advance in steps of several milliseconds; without the pause the rewrite could
  // get the same change time as the stored stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write(a, "SAME content");
  // Access time first, then modification time, as utimensat expects. The call can set these two
  // but not the change time, which it moves itself.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, a.c_str(), times, 0);
  EXPECT_FALSE(kv::hash_cache_lookup(back, a, HashKind::Quick, *kv::os::stamp_of(a)));

  // Another file moved over the name: another inode.
  HashCache c2 = cache_of(a, HashKind::Quick, 9);
  write(env.root() + "/other", "same content");
  ::rename((env.root() + "/other").c_str(), a.c_str());
  EXPECT_FALSE(kv::hash_cache_lookup(c2, a, HashKind::Quick, *kv::os::stamp_of(a)));
}

TEST(HashCache, DamagedFilesLoadEmpty) {
  kvtest::TempEnv env;
  const std::string f = env.root() + "/f";
  write(f, "x");
  HashCache c;
  for (int i = 0; i < 50; ++i) {
    kv::Digest d;
    d.fill(static_cast<uint8_t>(i));
    // All 50 entries borrow the stamp of one real file; the paths they are stored under need not
    // exist.
    kv::hash_cache_insert(c, env.root() + "/file" + std::to_string(i), HashKind::Full,
                          *kv::os::stamp_of(f), d);
  }
  const std::string good = env.root() + "/good.bin";
  ASSERT_TRUE(kv::save_hash_cache(c, good));
  // Proves the undamaged bytes load in full, so an empty result below comes from the damage.
  ASSERT_EQ(kv::load_hash_cache(good).size(), 50u);
  const std::string bytes = read(good);
  std::string huge_n = bytes;
  const uint32_t n = 0xFFFFFFF0u;
  // Bytes 12 to 15 become 4294967280 while the file keeps its length.
  std::memcpy(huge_n.data() + 12, &n, 4);
  std::string flipped = bytes;
  // One flipped bit in the middle leaves both the length and the start of the file as they were.
  flipped[bytes.size() / 2] ^= 0x20;
  std::string bad_magic = bytes;
  bad_magic[0] = 'X';
  const std::string cases[] = {"",
                               "abc",
                               bad_magic,
                               huge_n,
                               flipped,
                               bytes.substr(0, bytes.size() - 5),
                               bytes.substr(0, 20)};
  for (const std::string& damaged : cases) {
    SCOPED_TRACE(damaged.size());
    write(env.root() + "/bad.bin", damaged);
    EXPECT_TRUE(kv::load_hash_cache(env.root() + "/bad.bin").empty());
  }
  EXPECT_TRUE(kv::load_hash_cache(env.root() + "/missing.bin").empty());
}

TEST(HashCache, TwoSavesAtOnceLeaveOneWholeCache) {
  kvtest::TempEnv env;
  const std::string f = env.root() + "/f";
  write(f, "x");
  HashCache a, b;
  for (int i = 0; i < 20000; ++i) {
    kv::Digest d{};
    kv::hash_cache_insert(a, "/a/" + std::to_string(i), HashKind::Quick, *kv::os::stamp_of(f), d);
    kv::hash_cache_insert(b, "/b/" + std::to_string(i), HashKind::Quick, *kv::os::stamp_of(f), d);
  }
  // Leaves 20000 entries in one cache and 19999 in the other, so the loaded count tells whose save
  // won. A mixed or torn file would give another number.
  b.erase(kv::HashKey{"/b/0", HashKind::Quick});
  const std::string file = env.root() + "/kvdata/hash-cache.bin";
  for (int round = 0; round < 5; ++round) {
    // The results are dropped on purpose: the check is on the file the two saves leave behind,
    // whichever came last.
    std::thread t1([&] { (void)kv::save_hash_cache(a, file); });
    std::thread t2([&] { (void)kv::save_hash_cache(b, file); });
    t1.join();
    t2.join();
    const size_t n = kv::load_hash_cache(file).size();
    EXPECT_TRUE(n == a.size() || n == b.size()) << n;
  }
}

TEST(HashCache, CachedQuickHashReadsOnceAcrossProcesses) {
  kvtest::TempEnv env;
  const std::string f = env.root() + "/big";
  write(f, random_bytes(300000, 3));
  const std::string file = env.root() + "/kvdata/hash-cache.bin";
  {
    // This cache ends with the block, before the fork, so the child can get the digest only from
    // the saved file.
    HashCache c = kv::load_hash_cache(file);
    std::mutex m;
    JobProgress p;
    ASSERT_TRUE(kv::cached_quick_hash(f, 300000, c, m, p));
    // 300000 bytes are more than two blocks, so only head and tail are read: 2 * 65536.
    EXPECT_EQ(p.read_bytes.load(), 131072u);
    ASSERT_TRUE(kv::save_hash_cache(c, file));
  }
  // A second process finds the digest in the file and reads nothing.
  pid_t pid = ::fork();
  // The child reports through its exit status, as a failed expectation there would not reach the
  // parent. _exit skips destructors, so the child does not tear down the environment the parent
  // still uses.
  if (pid == 0) {
    HashCache c = kv::load_hash_cache(file);
    std::mutex m;
    JobProgress p;
    auto d = kv::cached_quick_hash(f, 300000, c, m, p);
    ::_exit(d && p.read_bytes.load() == 0 && p.cache_hits.load() == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code means something only after a normal exit; a child killed by a signal fails the
  // first half.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
