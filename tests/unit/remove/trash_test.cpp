#include "core/os/trash.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/os/remove.h"
#include "core/remove/bin.h"
#include "core/remove/engine.h"
#include "core/remove/plan.h"
#include "core/remove/protect.h"
#include "core/remove/selection.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using kv::os::TrashEntry;
using kv::os::TrashError;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The output of a shell command line built only from the test's own fixed names.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

bool have(const char* tool) {
  return run(std::string("command -v ") + tool + " >/dev/null && echo y") == "y\n";
}

// The test program's own mount namespace, so that file systems mounted by a test vanish with
// it and nobody else sees them.
bool private_mounts() {
  static int ok = -1;
  if (ok < 0)
    ok = ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok == 1;
}

struct Tmpfs {
  std::string dir;
  bool ok = false;
  Tmpfs(const std::string& where, const char* opts) : dir(where) {
    fs::create_directories(dir);
    ok = private_mounts() && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts) == 0;
  }
  ~Tmpfs() {
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// A small ext4 file system on a loop device: the desktop's tools refuse to trash on tmpfs.
struct LoopDisk {
  std::string dir;
  bool ok = false;
  explicit LoopDisk(const std::string& where) : dir(where) {
    fs::create_directories(dir);
    if (!private_mounts()) return;
    int st = 0;
    run("truncate -s 16M '" + where + ".img' && mkfs.ext4 -q -F '" + where +
            ".img' >/dev/null 2>&1 && mount -o loop '" + where + ".img' '" + where +
            "' 2>/dev/null",
        &st);
    ok = st == 0;
  }
  ~LoopDisk() {
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// Mounts undone in the reverse order on every way out of a test.
struct MountsUndone {
  std::vector<std::string> points;
  ~MountsUndone() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

// Names that a careless encoding would break: a space, a percent sign, bytes that are not UTF-8.
const std::vector<std::string> kOddNames = {"with space.txt", "100% done", "bad\xff\xfe.bin",
                                            "caf\xc3\xa9"};

}  // namespace

TEST(TrashPath, EncodesExactBytesAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"/home/u/a b", "/home/u/a%20b"}, {"/x/100%", "/x/100%25"},
      {"/x/\xff\xfe", "/x/%FF%FE"},     {"rel/caf\xc3\xa9~_-.", "rel/caf%C3%A9~_-."},
      {"/x/#?&=", "/x/%23%3F%26%3D"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(kv::os::trash_path_encode(c.bytes), c.text);
    EXPECT_EQ(kv::os::trash_path_decode(c.text).value(), c.bytes);
  }
  for (const char* bad : {"/x/%", "/x/%4", "/x/%GG"}) EXPECT_FALSE(kv::os::trash_path_decode(bad));
  // Other tools leave some characters bare; they read as themselves.
  EXPECT_EQ(kv::os::trash_path_decode("/a:b@c").value(), "/a:b@c");
}

TEST(Trash, HomeTrashTakesItemsAndGivesThemBackExactly) {
  kvtest::TempEnv env;
  const std::string items = env.path("items");
  fs::create_directories(items + "/folder/sub");
  std::map<std::string, std::string> content;
  for (auto& n : kOddNames) {
    content[n] = "content of " + n;
    spit(items + "/" + n, content[n]);
  }
  spit(items + "/folder/sub/f", std::string(1000, 'x'));
  fs::create_symlink("/etc/passwd", items + "/link");

  std::vector<TrashEntry> put;
  for (auto n : {kOddNames[0], kOddNames[1], kOddNames[2], kOddNames[3], std::string("folder"),
                 std::string("link")}) {
    auto r = kv::os::trash_put(items + "/" + n);
    ASSERT_TRUE(r) << n << ": " << r.error().os.text;
    put.push_back(*r);
    EXPECT_FALSE(fs::exists(fs::symlink_status(items + "/" + n)));
  }
  const std::string trash = env.path("data/Trash");
  EXPECT_EQ(put[0].trash_dir, trash);
  // The record holds the absolute path, percent-encoded from the exact bytes.
  std::string info = slurp(trash + "/info/" + put[2].name + ".trashinfo");
  EXPECT_NE(
      info.find("[Trash Info]\nPath=" + kv::os::trash_path_encode(items) + "/bad%FF%FE.bin\n"),
      std::string::npos)
      << info;
  EXPECT_NE(info.find("\nDeletionDate=20"), std::string::npos);
  // The link went as a link; what it points at is untouched.
  EXPECT_TRUE(fs::is_symlink(trash + "/files/" + put[5].name));
  EXPECT_TRUE(fs::exists("/etc/passwd"));

  // A second item of the same name is kept apart, never over the first.
  spit(items + "/" + kOddNames[0], "second");
  auto again = kv::os::trash_put(items + "/" + kOddNames[0]);
  ASSERT_TRUE(again);
  EXPECT_NE(again->name, put[0].name);
  EXPECT_EQ(slurp(trash + "/files/" + put[0].name), content[kOddNames[0]]);

  std::string mp = run("stat -c %m " + items);
  mp.pop_back();
  auto facts = kv::os::trash_facts(mp);
  EXPECT_EQ(facts.items, 7u);
  EXPECT_FALSE(facts.disabled);
  // Files by their size, a link by the length of its target text.
  uint64_t want = 1000 + std::string("/etc/passwd").size() + std::string("second").size();
  for (auto& [n, c] : content) want += c.size();
  EXPECT_EQ(facts.bytes, want);

  auto listed = kv::os::trash_list(mp);
  std::set<std::string> originals;
  for (auto& e : listed) originals.insert(e.original_path);
  for (auto& n : kOddNames) EXPECT_TRUE(originals.count(items + "/" + n)) << n;

  // Restoring never replaces what now stands at the old place.
  spit(items + "/" + kOddNames[0], "third");
  auto occupied = kv::os::trash_restore(*again, items);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().os.code, EEXIST);
  EXPECT_EQ(slurp(items + "/" + kOddNames[0]), "third");

  fs::remove_all(items);
  for (auto& e : put) ASSERT_TRUE(kv::os::trash_restore(e, env.root())) << e.original_path;
  for (auto& [n, c] : content) EXPECT_EQ(slurp(items + "/" + n), c) << n;
  EXPECT_EQ(slurp(items + "/folder/sub/f"), std::string(1000, 'x'));
  EXPECT_TRUE(fs::is_symlink(items + "/link"));
  EXPECT_EQ(kv::os::trash_list(mp).size(), 1u);  // the second of the same name
}

// The facts are kept between calls and follow every change: ours, another tool's, a removal by
// hand, and a new item under a name an old one had.
TEST(Trash, FactsFollowEveryChange) {
  kvtest::TempEnv env;
  const std::string items = env.path("items");
  const std::string trash = env.path("data/Trash");
  fs::create_directories(items + "/dir");
  std::string mp = run("stat -c %m " + items);
  mp.pop_back();
  for (auto [n, size] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) {
    spit(items + "/" + n, std::string(size, 'x'));
    ASSERT_TRUE(kv::os::trash_put(items + "/" + n));
  }
  auto facts = [&] {
    auto f = kv::os::trash_facts(mp);
    return std::pair{f.items, f.bytes};
  };
  EXPECT_EQ(facts(), (std::pair<uint64_t, uint64_t>{3, 6}));
  EXPECT_EQ(facts(), (std::pair<uint64_t, uint64_t>{3, 6}));
  if (have("gio")) {
    spit(items + "/theirs", std::string(10, 't'));
    ASSERT_EQ(::system(("gio trash '" + items + "/theirs' 2>/dev/null").c_str()), 0);
    EXPECT_EQ(facts(), (std::pair<uint64_t, uint64_t>{4, 16}));
    fs::remove(trash + "/files/theirs");
    fs::remove(trash + "/info/theirs.trashinfo");
  }
  fs::remove(trash + "/files/b");
  fs::remove(trash + "/info/b.trashinfo");
  EXPECT_EQ(facts(), (std::pair<uint64_t, uint64_t>{2, 4}));
  ASSERT_TRUE(kv::os::trash_empty(mp));
  spit(items + "/a", std::string(100, 'y'));
  ASSERT_TRUE(kv::os::trash_put(items + "/a"));
  // A folder moved in by a batch that knows its size is counted by it.
  spit(items + "/dir/f", "12345");
  auto parent = kv::os::open_dir(items);
  ASSERT_TRUE(parent);
  kv::os::TrashBatch batch;
  ASSERT_TRUE(batch.put_at(*parent, "dir", items + "/dir", {}, 5));
  EXPECT_EQ(facts(), (std::pair<uint64_t, uint64_t>{2, 105}));
}

// What a delete plan shows never waits for a count: the figures of the last one, said to be out
// of date once either listing changed, and a count started behind it for the next look.
TEST(Trash, KnownFactsNeverCountAndTheNextPlanFindsTheCount) {
  kvtest::TempEnv env;
  const std::string items = env.path("items");
  fs::create_directories(items);
  std::string mp = run("stat -c %m " + items);
  mp.pop_back();
  auto put = [&](const char* name, int size) {
    spit(items + "/" + name, std::string(size, 'x'));
    ASSERT_TRUE(kv::os::trash_put(items + "/" + name));
  };
  // A count within the clock's tick of a change is not trusted: each count here comes later.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
  put("a", 1);
  put("b", 2);
  settle();
  auto known = kv::os::trash_facts_known(mp);
  EXPECT_FALSE(known.current);
  EXPECT_EQ(known.items, 0u);  // never counted
  EXPECT_EQ(kv::os::trash_facts(mp).items, 2u);
  known = kv::os::trash_facts_known(mp);
  EXPECT_TRUE(known.current);
  EXPECT_EQ(std::pair(known.items, known.bytes), (std::pair<uint64_t, uint64_t>{2, 3}));

  put("c", 4);
  known = kv::os::trash_facts_known(mp);
  EXPECT_FALSE(known.current);
  EXPECT_EQ(known.items, 2u);
  settle();
  const std::string root = kv::remove::drive_root_form(items);
  EXPECT_EQ(kv::remove::plan_bin_info_of(root).items, 2u);
  // The count the plan started is what a later plan finds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!kv::os::trash_facts_known(mp).current && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto next = kv::remove::plan_bin_info_of(root);
  EXPECT_EQ(std::pair(next.items, next.bytes), (std::pair<uint64_t, uint64_t>{3, 7}));
  EXPECT_FALSE(next.disabled);
}

TEST(Trash, OtherFileSystemUsesItsOwnTrashWithRelativePathsAndEmpties) {
  kvtest::TempEnv env;
  Tmpfs disk(env.path("disk"), "size=4m");
  if (!disk.ok) GTEST_SKIP() << "no private mount namespace";
  fs::create_directories(disk.dir + "/a/b");
  spit(disk.dir + "/a/b/one", "1");
  spit(disk.dir + "/a/two", "22");
  auto one = kv::os::trash_put(disk.dir + "/a/b/one");
  auto dir = kv::os::trash_put(disk.dir + "/a");
  ASSERT_TRUE(one && dir);
  const std::string trash = disk.dir + "/.Trash-" + std::to_string(::geteuid());
  EXPECT_EQ(one->trash_dir, trash);
  EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(slurp(trash + "/info/one.trashinfo").find("\nPath=a/b/one\n"), std::string::npos);
  // The home trash, on another file system, saw nothing.
  EXPECT_FALSE(fs::exists(env.path("data/Trash/files/one")));

  auto facts = kv::os::trash_facts(disk.dir);
  EXPECT_EQ(facts.items, 2u);
  EXPECT_EQ(facts.bytes, 3u);
  auto listed = kv::os::trash_list(disk.dir);
  ASSERT_EQ(listed.size(), 2u);
  for (auto& e : listed)
    EXPECT_TRUE(e.original_path.starts_with(disk.dir + "/a")) << e.original_path;

  // A link inside the trash pointing outside it goes as a link.
  spit(env.path("outside"), "keep");
  fs::create_symlink(env.path("outside"), disk.dir + "/ln");
  ASSERT_TRUE(kv::os::trash_put(disk.dir + "/ln"));
  ASSERT_TRUE(kv::os::trash_empty(disk.dir));
  EXPECT_EQ(slurp(env.path("outside")), "keep");
  EXPECT_TRUE(fs::is_empty(trash + "/files"));
  EXPECT_TRUE(fs::is_empty(trash + "/info"));
  EXPECT_EQ(kv::os::trash_facts(disk.dir).items, 0u);
  EXPECT_TRUE(kv::os::trash_empty(disk.dir));  // already empty
}

// Emptying never enters another file system mounted inside an item: what lies there stays, and
// so do the folders that lead to it and the item's record; the other items still go.
TEST(Trash, EmptyingLeavesAFileSystemMountedInsideAnItem) {
  kvtest::TempEnv env;
  Tmpfs disk(env.path("disk"), "size=4m");
  if (!disk.ok) GTEST_SKIP() << "no private mount namespace";
  fs::create_directories(disk.dir + "/a/mnt");
  spit(disk.dir + "/a/loose", "1");
  spit(disk.dir + "/b", "2");
  auto a = kv::os::trash_put(disk.dir + "/a");
  ASSERT_TRUE(a && kv::os::trash_put(disk.dir + "/b"));
  const std::string trash = disk.dir + "/.Trash-" + std::to_string(::geteuid());
  Tmpfs inner(trash + "/files/" + a->name + "/mnt", "size=1m");
  ASSERT_TRUE(inner.ok);
  spit(inner.dir + "/kept", "kept");

  auto r = kv::os::trash_empty(disk.dir);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, 0);
  EXPECT_EQ(slurp(inner.dir + "/kept"), "kept");
  EXPECT_FALSE(fs::exists(trash + "/files/" + a->name + "/loose"));
  EXPECT_FALSE(fs::exists(trash + "/files/b"));
  EXPECT_FALSE(fs::exists(trash + "/info/b.trashinfo"));
  EXPECT_TRUE(fs::exists(trash + "/info/" + a->name + ".trashinfo"));
}

TEST(Trash, RefusesWhereNoTrashCanBeMadeAndLeavesTheItem) {
  kvtest::TempEnv env;
  Tmpfs disk(env.path("disk"), "size=1m");
  if (!disk.ok) GTEST_SKIP() << "no private mount namespace";
  spit(disk.dir + "/f", "data");
  ASSERT_EQ(::mount(nullptr, disk.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto r = kv::os::trash_put(disk.dir + "/f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrashError::Kind::NoTrash);
  EXPECT_EQ(slurp(disk.dir + "/f"), "data");
  EXPECT_TRUE(kv::os::trash_facts(disk.dir).disabled);

  // A per-user name taken by a link is not used (it could point anywhere).
  Tmpfs other(env.path("other"), "size=1m");
  ASSERT_TRUE(other.ok);
  fs::create_directories(env.path("elsewhere"));
  fs::create_symlink(env.path("elsewhere"), other.dir + "/.Trash-" + std::to_string(::geteuid()));
  spit(other.dir + "/g", "data");
  auto g = kv::os::trash_put(other.dir + "/g");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, TrashError::Kind::NoTrash);
  EXPECT_TRUE(fs::is_empty(env.path("elsewhere")));
  EXPECT_TRUE(kv::os::trash_facts(other.dir).disabled);
}

TEST(Trash, FullFileSystemLeavesTheItemAndNoStrayRecord) {
  kvtest::TempEnv env;
  Tmpfs disk(env.path("disk"), "size=256k");
  if (!disk.ok) GTEST_SKIP() << "no private mount namespace";
  spit(disk.dir + "/warm", "w");
  ASSERT_TRUE(kv::os::trash_put(disk.dir + "/warm"));  // the trash folders exist now
  spit(disk.dir + "/victim", "precious");
  {
    std::ofstream fill(disk.dir + "/fill", std::ios::binary);
    std::string block(4096, 'f');
    while (fill.write(block.data(), block.size())) fill.flush();
  }
  auto r = kv::os::trash_put(disk.dir + "/victim");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrashError::Kind::Os);
  EXPECT_EQ(r.error().os.code, ENOSPC);
  EXPECT_EQ(slurp(disk.dir + "/victim"), "precious");
  const std::string trash = disk.dir + "/.Trash-" + std::to_string(::geteuid());
  EXPECT_FALSE(fs::exists(trash + "/info/victim.trashinfo"));
  EXPECT_FALSE(fs::exists(trash + "/files/victim"));
}

TEST(Trash, KilledMidwayLosesNothing) {
  kvtest::TempEnv env;
  const std::string items = env.path("items");
  const std::string trash = env.path("data/Trash");
  std::mt19937 rng(42);
  for (int round = 0; round < 4; ++round) {
    fs::remove_all(items);
    fs::remove_all(trash);
    fs::create_directories(items);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 1000; ++i) {
      std::string n = "f" + std::to_string(i);
      want[n] = "round " + std::to_string(round) + " file " + std::to_string(i);
      spit(items + "/" + n, want[n]);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (auto& [n, c] : want) (void)kv::os::trash_put(items + "/" + n);
      ::_exit(0);
    }
    ::usleep(std::uniform_int_distribution<int>(2000, 40000)(rng));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (auto& [n, c] : want) {
      if (fs::exists(items + "/" + n)) {
        EXPECT_EQ(slurp(items + "/" + n), c);
        continue;
      }
      std::string info = slurp(trash + "/info/" + n + ".trashinfo");
      EXPECT_NE(info.find("Path=" + kv::os::trash_path_encode(items + "/" + n) + "\n"),
                std::string::npos)
          << n;
      EXPECT_EQ(slurp(trash + "/files/" + n), c) << n;
    }
  }
}

// Both ways with the desktop's own tools, in the home trash and in a second file system's.
// trash-cli turns names that are not UTF-8 into other names, so those go through gio only.
TEST(TrashInterop, DesktopToolsAndWeReadEachOthersTrash) {
  if (!have("gio") || !have("trash-list") || !have("trash-restore"))
    GTEST_SKIP() << "tools missing";
  kvtest::TempEnv env;
  LoopDisk disk(env.path("disk"));
  std::vector<std::pair<std::string, std::string>> places = {
      {env.path("items"), env.path("data/Trash")}};
  if (disk.ok)
    places.emplace_back(disk.dir + "/items", disk.dir + "/.Trash-" + std::to_string(::geteuid()));
  const std::vector<std::string> utf8 = {kOddNames[0], kOddNames[1], kOddNames[3]};
  for (auto& [place, trash] : places) {
    fs::create_directories(place);
    // Ours go through the trash engine, as one batch.
    std::vector<kv::remove::DeleteItem> items;
    for (auto& n : kOddNames) {
      spit(place + "/" + n, "ours " + n);
      items.push_back({place + "/" + n, 5 + n.size(), 1, false, place});
    }
    std::atomic<bool> never{false};
    for (auto& o : kv::remove::recycle_items(items, never, 700, {}))
      ASSERT_TRUE(std::holds_alternative<kv::remove::outcome::Ok>(o)) << place;
    std::string tl = run("trash-list 2>/dev/null");
    // A name that is not UTF-8 is listed in its readable form; trash-cli cannot give its bytes
    // back, so it comes back through our restore.
    EXPECT_NE(tl.find(kv::lossy_utf8(place + "/" + kOddNames[2]) + "\n"), std::string::npos) << tl;
    std::string mp0 = run("stat -c %m '" + place + "'");
    mp0.pop_back();
    for (auto& e : kv::os::trash_list(mp0)) {
      if (e.original_path == place + "/" + kOddNames[2]) {
        ASSERT_TRUE(kv::os::trash_restore(e, place));
      }
    }
    EXPECT_EQ(slurp(place + "/" + kOddNames[2]), "ours " + kOddNames[2]);
    for (auto& n : utf8) {
      EXPECT_NE(tl.find(place + "/" + n + "\n"), std::string::npos) << tl;
      int st = 0;
      run("cd '" + place + "' && echo 0 | trash-restore '" + place + "/" + n + "' >/dev/null 2>&1",
          &st);
      EXPECT_EQ(st, 0);
      EXPECT_EQ(slurp(place + "/" + n), "ours " + n) << n;
    }

    // What they trash, we count and put back.
    for (auto& n : kOddNames) spit(place + "/" + n, "theirs " + n);
    std::string args;
    for (auto& n : kOddNames) args += " '" + n + "'";
    int st = 0;
    run("cd '" + place + "' && gio trash" + args + " 2>&1", &st);
    ASSERT_EQ(st, 0);
    spit(place + "/by-trash-put", "theirs too");
    run("cd '" + place + "' && trash-put by-trash-put 2>&1", &st);
    ASSERT_EQ(st, 0);
    std::string mp = run("stat -c %m '" + place + "'");
    mp.pop_back();
    EXPECT_EQ(kv::os::trash_facts(mp).items, kOddNames.size() + 1);
    int back = 0;
    for (auto& e : kv::os::trash_list(mp)) {
      if (!e.original_path.starts_with(place + "/")) continue;
      EXPECT_EQ(e.trash_dir, trash);
      ASSERT_TRUE(kv::os::trash_restore(e, place)) << e.original_path;
      ++back;
    }
    EXPECT_EQ(back, static_cast<int>(kOddNames.size()) + 1);
    for (auto& n : kOddNames) EXPECT_EQ(slurp(place + "/" + n), "theirs " + n) << n;
    EXPECT_EQ(slurp(place + "/by-trash-put"), "theirs too");
  }
}

// A second disk where desktops mount it: an ext4 image loop-mounted at /media/<user>/<name>,
// over a private /media in the test's own mount namespace, so no other program sees either.
TEST(MediaDrive, FilesGoToTheDrivesOwnTrashFoldersGoForGoodMountFoldersStay) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (needs CAP_SYS_ADMIN)";
  kvtest::TempEnv env;
  MountsUndone mounts;
  // A private /media first, so that the machine's own is never touched.
  ASSERT_EQ(::mount("tmpfs", "/media", "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
  mounts.points.push_back("/media");
  const std::string disk = "/media/kvtest-user/disk";
  fs::create_directories(disk);
  const std::string image = env.path("disk.img");
  int st = 0;
  run("truncate -s 32M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0) << "mkfs.ext4 failed";
  run("mount -o loop '" + image + "' '" + disk + "' 2>&1", &st);
  if (st != 0) GTEST_SKIP() << "no loop device to mount an image";
  mounts.points.push_back(disk);
  fs::create_directories(disk + "/old/sub");
  spit(disk + "/photo.jpg", "a photo");
  spit(disk + "/old/a.txt", "a");
  spit(disk + "/old/sub/b.txt", "bb");

  // The folders that hold drives and the drive's own top stay blocked; what lies on it not.
  auto penv = kv::remove::system_protect_env();
  std::vector<kv::remove::PlanItem> items;
  const std::vector<std::string> paths = {
      "/media", "/mnt", "/media/kvtest-user", disk, disk + "/photo.jpg", disk + "/old"};
  for (const auto& p : paths) items.push_back({static_cast<kv::NodeId>(items.size()), p});
  auto split = kv::remove::split_protected(items, penv);
  EXPECT_EQ(split.allowed, (std::vector<kv::NodeId>{4, 5}));
  ASSERT_EQ(split.blocked.size(), 4u);
  // /media is a mount of its own here (the private one), and /mnt may be one on this machine.
  for (int i : {0, 1})
    EXPECT_TRUE(split.blocked[i].reason == kv::translate("block.windows") ||
                split.blocked[i].reason == kv::translate("block.root"))
        << split.blocked[i].path << ": " << split.blocked[i].reason;
  EXPECT_EQ(split.blocked[2].reason, kv::translate("block.windows"));  // the user's folder
  EXPECT_EQ(split.blocked[3].reason, kv::translate("block.root"));     // the drive itself

  // The file goes to the drive's own trash, where the desktop's tools find it.
  std::atomic<bool> never{false};
  auto out = kv::remove::recycle_items(
      {kv::remove::DeleteItem{disk + "/photo.jpg", 7, 1, false, disk}}, never, 700, {});
  ASSERT_TRUE(std::holds_alternative<kv::remove::outcome::Ok>(out.at(0)));
  const std::string trash = disk + "/.Trash-" + std::to_string(::geteuid());
  EXPECT_EQ(slurp(trash + "/files/photo.jpg"), "a photo");
  EXPECT_NE(slurp(trash + "/info/photo.jpg.trashinfo").find("\nPath=photo.jpg\n"),
            std::string::npos);
  const std::string listed = run("trash-list 2>/dev/null");
  EXPECT_NE(listed.find(disk + "/photo.jpg\n"), std::string::npos) << listed;
  EXPECT_EQ(kv::os::trash_facts(disk).items, 1u);

  // The folder is deleted for good.
  auto gone = kv::remove::delete_permanently(disk, disk + "/old", never, {}, {});
  EXPECT_EQ(gone.files_deleted, 2u);
  EXPECT_TRUE(kv::remove::path_gone(disk, disk + "/old"));
  EXPECT_TRUE(fs::exists(trash + "/files/photo.jpg"));
}
