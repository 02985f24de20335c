#include "core/remove/freed_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

using namespace kv::remove;

namespace {

constexpr uint64_t kGiB = 1073741824;

constexpr uint64_t kMiB = 1048576;

// /s/x/big, /s/y/big2 and /s/z/big3 are three names of one file; /s/x/single stands alone;
// /s/v/vm.img is a sparse 20 GiB image holding 200 MiB; /s/w/a and /s/w/b are two names of one
// file whose blocks the index gives to the first name only.
kv::Tree linked_tree() {
  return kvtest::TreeBuilder("/s")
      .file("x/big", kGiB)
      .file("x/single", 4096)
      .file("y/big2", kGiB)
      .file("z/big3", kGiB)
      .file("empty", 0)
      .file("v/vm.img", 20 * kGiB, {.alloc = 200 * kMiB})
      .file("w/a", 10 * kMiB)
      .file("w/b", 10 * kMiB, {.alloc = 0})
      .build();
}

kv::NodeId id_of(const kv::Tree& t, const char* path) { return *kv::find_by_path(t, path); }

// Counts its queries; answers from a table; waits while `hold` is set.
struct FakeStat {
  std::map<std::string, FileLinks> files{{"/s/x/big", {1, 7, 3}},    {"/s/y/big2", {1, 7, 3}},
                                         {"/s/z/big3", {1, 7, 3}},   {"/s/x/single", {1, 8, 1}},
                                         {"/s/v/vm.img", {1, 9, 1}}, {"/s/w/a", {1, 10, 2}},
                                         {"/s/w/b", {1, 10, 2}}};
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  StatStep step() {
    return [this](const std::string& p) -> std::optional<FileLinks> {
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++calls;
      auto it = files.find(p);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

HonestAnswer ask(const kv::Tree& t, uint64_t index_gen, std::vector<kv::NodeId> ids, FakeStat& fake,
                 kv::os::MediaKind media = kv::os::MediaKind::Ssd) {
  auto req = honest_request(t, index_gen, ids, media);
  if (!req) return {};
  req->work.step = fake.step();
  return single_flight_cache(std::move(req->key), std::move(req->work));
}

HonestResult finished(const kv::Tree& t, uint64_t index_gen, std::vector<kv::NodeId> ids,
                      FakeStat& fake) {
  ask(t, index_gen, ids, fake);
  wait_honest(*honest_slot_entry());
  auto a = ask(t, index_gen, ids, fake);
  EXPECT_TRUE(a.result.has_value());
  return a.result.value_or(HonestResult{});
}

}  // namespace

TEST(Honest, FreedBytesOfSelections) {
  kv::Tree t = linked_tree();
  struct Case {
    const char* what;
    std::vector<const char*> paths;
    uint64_t total, freed;
  } cases[] = {
      {"a single-link file", {"/s/x/single"}, 4096, 4096},
      {"all three names through three folders",
       {"/s/x", "/s/y", "/s/z"},
       3 * kGiB + 4096,
       kGiB + 4096},
      // Blocks, not the apparent size: deleting the image gives back what it holds.
      {"a sparse image", {"/s/v"}, 200 * kMiB, 200 * kMiB},
      {"both names of a file whose blocks one name carries", {"/s/w"}, 10 * kMiB, 10 * kMiB},
      {"the name without the blocks, the other staying", {"/s/w/b"}, 0, 0},
      {"two of the three names", {"/s/y", "/s/z"}, 2 * kGiB, 0},
      {"only an empty file", {"/s/empty"}, 0, 0},
      {"nothing", {}, 0, 0},
  };
  uint64_t gen = 100;
  for (const auto& c : cases) {
    FakeStat fake;
    std::vector<kv::NodeId> ids;
    for (const char* p : c.paths) ids.push_back(id_of(t, p));
    HonestResult r = finished(t, ++gen, ids, fake);
    EXPECT_EQ(r.listed, c.total) << c.what;
    EXPECT_EQ(r.freed, c.freed) << c.what;
    EXPECT_EQ(r.shared, c.total - c.freed) << c.what;
    EXPECT_FALSE(r.estimated) << c.what;
  }
}

TEST(Honest, OneComputationPerSelectionAndTree) {
  kv::Tree t = linked_tree();
  FakeStat fake;
  fake.hold = true;
  const kv::NodeId x = id_of(t, "/s/x"), y = id_of(t, "/s/y"), big = id_of(t, "/s/x/big");
  auto first = ask(t, 1, {x, y}, fake);
  EXPECT_FALSE(first.result.has_value());
  auto entry = honest_slot_entry();
  // Another order, a repeat, a descendant and an invalid id: the same key, the same entry.
  auto again = ask(t, 1, {y, x, big, y, 9999}, fake);
  EXPECT_FALSE(again.result.has_value());
  EXPECT_EQ(honest_slot_entry(), entry);
  fake.hold = false;
  wait_honest(*entry);
  auto done = ask(t, 1, {x, y}, fake);
  ASSERT_TRUE(done.result.has_value());
  EXPECT_EQ(done.result->freed, 4096u);
  EXPECT_EQ(done.checked, 3u);
  EXPECT_EQ(done.to_check, 3u);
  EXPECT_EQ(fake.calls.load(), 3);  // one pass, not two

  // A change of the tree (a deletion) or a new index starts afresh.
  kv::remove_subtree(t, id_of(t, "/s/x/single"));
  auto after = ask(t, 1, {x, y}, fake);
  EXPECT_FALSE(after.result.has_value());
  EXPECT_NE(honest_slot_entry(), entry);
  wait_honest(*honest_slot_entry());
  auto newer = ask(t, 1, {x, y}, fake);
  ASSERT_TRUE(newer.result.has_value());
  EXPECT_EQ(newer.result->listed, 2 * kGiB);
  EXPECT_EQ(newer.result->freed, 0u);
  auto other = honest_slot_entry();
  ask(t, 2, {x, y}, fake);
  EXPECT_NE(honest_slot_entry(), other);
  wait_honest(*honest_slot_entry());
}

TEST(Honest, NothingStartsWhileTheScanRuns) {
  kv::Tree building = kvtest::TreeBuilder("/s").file("a", 5).build(false);
  FakeStat fake;
  auto before = honest_slot_entry();
  auto a = ask(building, 7, {0}, fake);
  EXPECT_FALSE(a.result.has_value());
  EXPECT_EQ(a.checked, 0u);
  EXPECT_EQ(a.to_check, 0u);
  EXPECT_EQ(honest_slot_entry(), before);
  EXPECT_EQ(fake.calls.load(), 0);
}

TEST(Honest, CapOfTwentyThousandNames) {
  kvtest::TreeBuilder b("/s");
  for (int i = 0; i < 25000; ++i) b.file("d/f" + std::to_string(i), 10 + i % 7);
  kv::Tree t = b.build();
  FakeStat fake;
  fake.files.clear();
  auto step = [](const std::string&) -> std::optional<FileLinks> { return FileLinks{1, 1, 1}; };
  auto req = honest_request(t, 300, {0}, kv::os::MediaKind::Ssd);
  ASSERT_TRUE(req);
  req->work.step = step;
  single_flight_cache(req->key, std::move(req->work));
  wait_honest(*honest_slot_entry());
  auto a = single_flight_cache(req->key, {});
  ASSERT_TRUE(a.result.has_value());
  EXPECT_EQ(a.to_check, 20000u);
  EXPECT_TRUE(a.result->estimated);
  EXPECT_EQ(a.result->freed, a.result->listed);
}

// A rotating disk whose queries the test hook slows: the clock passes the ten seconds at the
// first query, yet 50 names are still queried and the log line says the limit ended the pass.
TEST(Honest, TimeLimitOnARotatingDisk) {
  kvtest::TempEnv env;
  env.set("KORVANTEL_TEST_HOOKS", "1");
  env.set("KORVANTEL_TEST_SLOW_STAT_MS", "+1");
  kvtest::TreeBuilder b("/s");
  for (int i = 0; i < 200; ++i) b.file("f" + std::to_string(i), 1000);
  kv::Tree t = b.build();
  auto req = honest_request(t, 400, {0}, kv::os::MediaKind::Hdd);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->work.limits.threads, 2u);
  ASSERT_TRUE(req->work.limits.time_limit);
  EXPECT_EQ(*req->work.limits.time_limit, std::chrono::seconds(10));
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> queried{0};
  req->work.limits.clock = [&] { return t0 + std::chrono::seconds(queried.load() ? 11 : 0); };
  req->work.step = [&](const std::string&) -> std::optional<FileLinks> {
    ++queried;
    return FileLinks{1, 1, 1};
  };
  auto key = req->key;
  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  single_flight_cache(key, std::move(req->work));
  wait_honest(*honest_slot_entry());
  std::string log = testing::internal::GetCapturedStderr();
  auto a = single_flight_cache(key, {});
  ASSERT_TRUE(a.result.has_value());
  EXPECT_GE(queried.load(), 50);
  EXPECT_LT(queried.load(), 200);
  EXPECT_TRUE(a.result->timed_out);
  EXPECT_TRUE(a.result->estimated);
  EXPECT_EQ(a.result->freed, a.result->listed);  // the skipped names are extrapolated
  // The hook's delay ran before each query.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(25));
  EXPECT_NE(log.find("[basket] listed 0.00 GB, really frees 0.00 GB ("), std::string::npos) << log;
  EXPECT_NE(log.find(" checked, time limit) in "), std::string::npos) << log;
}
