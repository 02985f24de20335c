/*
 * Walks small real trees with walk_tree and list_tree and compares what they report with the
 * system's own view of the same folders. make_tree builds the usual tree, expected_order works out
 * the order each kind of walk must give, and walk() runs a walk while recording its entries and
 * failures and checking the folder numbers. Tests hand walk() callbacks that skip, stop or change
 * the tree in the middle of a walk, and then look at the record. Tests that need the bare
 * behaviour call walk_tree directly.
 */
#include <gtest/gtest.h>

#include "core/os/tree_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The names of a folder in the system's own order, "." and ".." left out.
std::vector<std::string> names_of(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  // The names stay unsorted, since the walk reports them in this same order. A folder that cannot
  // be opened gives an empty list.
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// What each order must give, worked out from the system's listing of each folder.
std::vector<std::string> expected_order(const std::string& root, os::TreeOrder order) {
  std::vector<std::string> out;
  // Appends all names of one folder to the result and returns only its real subfolders.
  // symlink_status keeps a link from counting as the folder it names.
  auto folders_of = [&](const std::string& rel) {
    std::vector<std::string> subs;
    for (const auto& n : names_of(rel.empty() ? root : root + "/" + rel)) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      out.push_back(r);
      if (fs::is_directory(fs::symlink_status(root + "/" + r))) subs.push_back(r);
    }
    return subs;
  };
  if (order == os::TreeOrder::Breadth) {
    std::vector<std::string> queue{""};
    // The queue grows while it is gone through, so it is walked by index; iterators would not
    // survive push_back.
    for (size_t i = 0; i < queue.size(); ++i)
      for (auto& s : folders_of(queue[i])) queue.push_back(s);
    return out;
  }
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const std::string&)> depth = [&](const std::string& rel) {
    // All names of a folder come out before the first subfolder is entered, so with a and b at the
    // top, both are listed before a/a1.
    auto subs = folders_of(rel);
    // Only the order of entering is turned round; the names within each folder keep the system's
    // order.
    if (order == os::TreeOrder::DepthLastFirst) std::reverse(subs.begin(), subs.end());
    for (const auto& s : subs) depth(s);
  };
  depth("");
  return out;
}

// A small tree with a folder of several folders, depth three, and a few of each kind.
std::string make_tree(kvtest::TempEnv& env) {
  const std::string root = env.path("tree");
  for (const char* d : {"a/a1/a11", "a/a2", "a/a3", "b", "c/c1"})
    fs::create_directories(root + "/" + d);
  // The content is built from the path, so a test can work out a file's size: "content of a/af" is
  // 15 bytes.
  for (const char* f : {"f", "a/af", "a/a1/a11/deep", "a/a2/x", "b/bf", "c/c1/y"})
    std::ofstream(root + "/" + f) << "content of " << f;
  fs::create_symlink("b", root + "/a/to_b");
  ::mkfifo((root + "/c/pipe").c_str(), 0600);
  return root;
}

// The record of one walk, filled by walk(). rels keeps the order in which entries were met, which
// the maps lose.
struct Seen {
  std::vector<std::string> rels;
  std::map<std::string, os::TreeKind> kinds;
  std::map<std::string, uint32_t> numbers;  // folder rel -> number
  // Each one as "what rel code", for example "0 b 20" for a folder b that turned out not to be one
  // (ENOTDIR).
  std::vector<std::string> failures;
};

// Runs a walk with the test's own callbacks wrapped, so that each entry and failure is recorded
// before the test's answer is passed on. Where the test gives no callback the answer is Go. The
// folder callback goes through unwrapped.
Seen walk(const std::string& root, os::TreeOptions o, os::TreeVisitor v = {}) {
  Seen s;
  // The root has number 0 and the empty path; its entries look up their holder under that key.
  s.numbers[""] = 0;
  auto dir = os::open_dir(root);
  EXPECT_TRUE(dir.has_value());
  if (!dir) return s;
  // Taken out before v.entry is replaced, or the wrapper would call itself.
  auto entry = v.entry;
  v.entry = [&](const os::TreeEntry& e) {
    s.rels.emplace_back(e.rel);
    s.kinds[std::string(e.rel)] = e.kind;
    // The holder's number is the one it got when it was met.
    auto parent = e.rel.substr(0, e.rel.size() - e.name.size() - (e.rel == e.name ? 0 : 1));
    // For "a/a1" the path is cut by the name and the slash, 4 - 2 - 1 = 1, which leaves "a"; for
    // "f" at the top nothing is left, which is the root. at() throws when the holder was never
    // recorded, so this also proves that folders come before what they hold.
    EXPECT_EQ(s.numbers.at(std::string(parent)), e.folder) << e.rel;
    const auto step = entry ? entry(e) : os::TreeStep::Go;
    // Only a folder that will be entered gets a number, so an entry from a skipped one would find
    // no holder in the map.
    if (step == os::TreeStep::Go && e.kind == os::TreeKind::Dir)
      s.numbers[std::string(e.rel)] = e.as_folder;
    return step;
  };
  auto failed = v.failed;
  v.failed = [&](const os::TreeFailure& f) {
    s.failures.push_back(std::to_string(f.what) + " " + std::string(f.rel) + " " +
                         std::to_string(f.error.code));
    return failed ? failed(f) : os::TreeStep::Go;
  };
  // A breadth walk comes back to a folder long after listing its name and asks reopen for it. A
  // test that brings its own keeps it; the other orders do not get one here.
  if (o.order == os::TreeOrder::Breadth && !o.reopen)
    o.reopen = [&](uint32_t n, std::string_view rel, uint64_t dev,
                   uint64_t ino) -> std::expected<os::UniqueFd, os::OsError> {
      EXPECT_EQ(s.numbers.at(std::string(rel)), n);
      os::UniqueFd fd(
          ::open((root + "/" + std::string(rel)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      struct stat st {};
      // The device and inode noted when the folder was met must still fit what the path opens now.
      // A mismatch fails the test, but the descriptor is returned all the same.
      EXPECT_TRUE(fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
          << rel;
      return fd;
    };
  os::walk_tree(*dir, v, o);
  return s;
}

TEST(TreeWalk, EachOrderListsEveryEntryOnceAFolderBeforeWhatItHolds) {
  kvtest::TempEnv env;
  const std::string root = make_tree(env);
  for (auto order : {os::TreeOrder::Depth, os::TreeOrder::DepthLastFirst, os::TreeOrder::Breadth}) {
    SCOPED_TRACE(static_cast<int>(order));
    Seen s = walk(root, {.order = order});
    // Comparing the whole list in order shows missing, doubled and misplaced entries at once.
    EXPECT_EQ(s.rels, expected_order(root, order));
    EXPECT_TRUE(s.failures.empty());
    // Links are met, never followed; special files are met, never opened.
    EXPECT_EQ(s.kinds.at("a/to_b"), os::TreeKind::Link);
    EXPECT_EQ(s.kinds.at("c/pipe"), os::TreeKind::Special);
    EXPECT_EQ(s.kinds.at("a/a1"), os::TreeKind::Dir);
    EXPECT_EQ(s.kinds.at("a/a1/a11/deep"), os::TreeKind::File);
    EXPECT_FALSE(s.kinds.count("a/to_b/bf"));
  }
}

TEST(TreeWalk, GivesTheStampTheSizeOfRegularFilesOnlyAndTheSystemsSizeOfAnyEntry) {
  kvtest::TempEnv env;
  const std::string root = make_tree(env);
  auto dir = os::open_dir(root);
  ASSERT_TRUE(dir);
  // After the walk only plain values are read from these copies. The name is copied into a string
  // of its own inside the callback, so nothing depends on how long the walk keeps its text.
  std::map<std::string, os::TreeEntry> got;
  std::map<std::string, std::string> names;
  os::walk_tree(*dir, {.entry = [&](const os::TreeEntry& e) {
    got[std::string(e.rel)] = e;
    names[std::string(e.rel)] = e.name;
    // The holder is open relative to which the entry can be acted on.
    struct stat st {};
    EXPECT_EQ(::fstatat(e.dirfd, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    return os::TreeStep::Go;
  }});
  auto want = os::entry_stamp(root + "/a/af");
  ASSERT_TRUE(want);
  EXPECT_EQ(got.at("a/af").stamp, *want);
  EXPECT_EQ(got.at("a/af").bytes, std::string("content of a/af").size());
  // The stamp's size counts for regular files only, so a link has 0 there while bytes gives what
  // the system reports.
  EXPECT_EQ(got.at("a/to_b").stamp.size, 0u);
  EXPECT_EQ(got.at("a/to_b").bytes, 1u);  // the link's text, "b"
  EXPECT_EQ(names.at("a/a1/a11/deep"), "deep");
}

TEST(TreeWalk, AnswersSkipAFolderStopTheWalkAndUnlookedEntriesKeepTheListingsType) {
  kvtest::TempEnv env;
  const std::string root = make_tree(env);
  // Skip on a folder entry, and on a folder about to be opened: neither is listed.
  Seen s = walk(root, {},
                {.folder =
                     [](uint32_t, std::string_view rel) {
                       // By now c has been reported as an entry; the answer only keeps it from
                       // being opened.
                       return rel == "c" ? os::TreeStep::Skip : os::TreeStep::Go;
                     },
                 .entry =
                     [](const os::TreeEntry& e) {
                       // Here the folder is turned down as soon as it is met, so the walk does not
                       // come to opening it.
                       return e.rel == "a" ? os::TreeStep::Skip : os::TreeStep::Go;
                     }});
  EXPECT_TRUE(s.kinds.count("a") && s.kinds.count("c"));
  for (const auto& r : s.rels) EXPECT_FALSE(r.starts_with("a/") || r.starts_with("c/")) << r;
  // Skip holds for the one folder it answers; its neighbour b is still listed.
  EXPECT_TRUE(s.kinds.count("b/bf"));

  // Stop from the entry callback ends the walk there.
  Seen one = walk(root, {}, {.entry = [](const os::TreeEntry&) { return os::TreeStep::Stop; }});
  // The root holds several entries, so a count of one shows that nothing followed the Stop.
  EXPECT_EQ(one.rels.size(), 1u);

  // Not looking at files: their kind is the listing's, their stamp only the inode; folders are
  // still looked at and entered.
  auto dir = os::open_dir(root);
  ASSERT_TRUE(dir);
  std::map<std::string, os::TreeEntry> got;
  os::walk_tree(*dir,
                {.entry =
                     [&](const os::TreeEntry& e) {
                       got[std::string(e.rel)] = e;
                       return os::TreeStep::Go;
                     }},
                {.look_at_all = false});
  struct stat st {};
  ASSERT_EQ(::lstat((root + "/a/af").c_str(), &st), 0);
  const auto& af = got.at("a/af");
  EXPECT_FALSE(af.looked);
  EXPECT_EQ(af.kind, os::TreeKind::File);
  // The folder's listing carries the inode along with the name, so it is known without a look at
  // the file.
  EXPECT_EQ(af.stamp.ino, st.st_ino);
  EXPECT_EQ(af.stamp.size, 0u);
  EXPECT_EQ(got.at("a/to_b").kind, os::TreeKind::Link);
  EXPECT_EQ(got.at("c/pipe").kind, os::TreeKind::Special);
  EXPECT_TRUE(got.at("a/a1").looked);
  EXPECT_TRUE(got.count("a/a1/a11/deep"));
}

TEST(TreeWalk, AFolderSwappedSinceItsListingIsNotEntered) {
  kvtest::TempEnv env;
  const std::string root = make_tree(env);
  const std::string elsewhere = env.path("elsewhere");
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/secret") << "not ours";
  // One way to replace b, with the error the walk must report. A link fails to open as a folder
  // (ENOTDIR); another real folder opens, and only its different inode gives it away (ESTALE).
  struct Swap {
    const char* how;
    std::function<void(const std::string&)> swap;
    int error;
  } swaps[] = {
      {"link", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }, ENOTDIR},
      {"other folder", [&](const std::string& p) { fs::create_directories(p + "/new"); }, ESTALE},
  };
  for (auto order : {os::TreeOrder::Depth, os::TreeOrder::Breadth}) {
    for (const Swap& w : swaps) {
      SCOPED_TRACE(std::string(w.how) + " " + std::to_string(static_cast<int>(order)));
      // Each round starts from a fresh b with one file in it, whatever the round before put there.
      fs::remove_all(root + "/b");
      fs::create_directories(root + "/b");
      std::ofstream(root + "/b/bf") << "x";
      os::TreeOptions o{.order = order};
      if (order == os::TreeOrder::Breadth)  // the reopening a breadth walk is given
        o.reopen = [&](uint32_t, std::string_view rel, uint64_t dev,
                       uint64_t ino) -> std::expected<os::UniqueFd, os::OsError> {
          os::UniqueFd fd(::open((root + "/" + std::string(rel)).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!fd.valid()) return std::unexpected(os::last_error());
          struct stat st {};
          // The pair of device and inode names a folder for as long as it exists; the path alone
          // would accept the replacement.
          if (::fstat(fd.get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
            return std::unexpected(os::os_error(ESTALE));
          return fd;
        };
      // This callback runs between the listing of b's name and the opening of b, which is the gap
      // the swap has to hit.
      Seen s = walk(root, o, {.folder = [&](uint32_t, std::string_view rel) {
                      if (rel == "b") {
                        // Renamed, not removed: while the old folder exists its inode stays taken,
                        // so the new one cannot get the same number and pass for it.
                        fs::rename(root + "/b", root + "/b.old");
                        w.swap(root + "/b");
                      }
                      return os::TreeStep::Go;
                    }});
      // The swap gives exactly one failure, for b itself, and both orders report it in the same
      // form.
      EXPECT_EQ(s.failures, std::vector<std::string>{"0 b " + std::to_string(w.error)});
      // The slash matters: b.old is a different name and must not match.
      for (const auto& r : s.rels) EXPECT_FALSE(r.starts_with("b/")) << r;
      EXPECT_TRUE(s.kinds.count("a/a2/x"));  // the rest of the walk goes on
      fs::remove_all(root + "/b");
      // The original goes back under its name, so the next round finds the tree as this one did.
      fs::rename(root + "/b.old", root + "/b");
    }
  }
}

TEST(TreeWalk, AnEntryGoneSinceTheListingIsAFailureTheVisitorAnswers) {
  kvtest::TempEnv env;
  const std::string root = env.path("gone");
  fs::create_directories(root);
  for (int i = 0; i < 5; ++i) std::ofstream(root + "/f" + std::to_string(i)) << i;
  // The first entry met removes the others: their names are already read, their stats fail.
  auto remove_others = [&](const os::TreeEntry& e) {
    for (int i = 0; i < 5; ++i)
      if ("f" + std::to_string(i) != e.name) fs::remove(root + "/f" + std::to_string(i));
    return os::TreeStep::Go;
  };
  // Five files, one met and four gone. Go carries on to each of them and gives 4 failures; Skip
  // gives up the rest of the folder and Stop the whole walk, so both end after the first.
  struct Case {
    os::TreeStep answer;
    size_t failures;
  } cases[] = {{os::TreeStep::Go, 4}, {os::TreeStep::Skip, 1}, {os::TreeStep::Stop, 1}};
  for (const Case& c : cases) {
    // The round before left a single file, so all five are written again.
    for (int i = 0; i < 5; ++i) std::ofstream(root + "/f" + std::to_string(i)) << i;
    Seen s = walk(root, {}, {.entry = remove_others, .failed = [&](const os::TreeFailure& f) {
                               EXPECT_EQ(f.what, os::TreeFailure::Look);
                               EXPECT_EQ(f.error.code, ENOENT);
                               // The files lie directly in the root, where path and name are the
                               // same.
                               EXPECT_EQ(std::string(f.rel), std::string(f.name));
                               return c.answer;
                             }});
    EXPECT_EQ(s.rels.size(), 1u);
    EXPECT_EQ(s.failures.size(), c.failures) << static_cast<int>(c.answer);
  }
}

TEST(TreeWalk, WithoutReopenABreadthWalkListsOnlyTheRoot) {
  kvtest::TempEnv env;
  const std::string root = make_tree(env);
  auto dir = os::open_dir(root);
  ASSERT_TRUE(dir);
  std::vector<std::string> rels, failures;
  // Called directly, because walk() would supply the missing reopen.
  os::walk_tree(*dir,
                {.entry =
                     [&](const os::TreeEntry& e) {
                       rels.emplace_back(e.rel);
                       return os::TreeStep::Go;
                     },
                 .failed =
                     [&](const os::TreeFailure& f) {
                       failures.push_back(std::string(f.rel) + " " + std::to_string(f.error.code));
                       return os::TreeStep::Go;
                     }},
                {.order = os::TreeOrder::Breadth});
  // Links and files of the root are still reported; only going down into folders needs reopen.
  EXPECT_EQ(rels, names_of(root));
  EXPECT_EQ(failures.size(), 3u);  // a, b and c, each as a folder that could not be reached
}

TEST(TreeWalk, OtherFileSystemsAndMountsOfTheSameOneAreNeverEntered) {
  KV_NEED_PRIVATE_MOUNTS();
  kvtest::TempEnv env;
  const std::string root = make_tree(env);
  fs::create_directories(root + "/tmpfs");
  fs::create_directories(root + "/bound");
  ASSERT_EQ(::mount("kvtest", (root + "/tmpfs").c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
  // A bind mount of a folder from the same file system has the same device number as its
  // surroundings, so comparing device numbers would find the tmpfs but not this one.
  ASSERT_EQ(::mount((root + "/a").c_str(), (root + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0)
      << errno;
  std::ofstream(root + "/tmpfs/inside") << "x";
  for (auto order : {os::TreeOrder::Depth, os::TreeOrder::Breadth}) {
    Seen s = walk(root, {.order = order});
    EXPECT_EQ(s.kinds.at("tmpfs"), os::TreeKind::Mount);
    EXPECT_EQ(s.kinds.at("bound"), os::TreeKind::Mount);
    for (const auto& r : s.rels)
      EXPECT_FALSE(r.starts_with("tmpfs/") || r.starts_with("bound/")) << r;
  }
  // list_tree must report the mounts as entries too, each once, and not fail because of them.
  auto items = os::list_tree(root);
  ASSERT_TRUE(items);
  size_t mounts = 0;
  for (const auto& it : *items) mounts += it.kind == os::TreeKind::Mount;
  EXPECT_EQ(mounts, 2u);
  ::umount2((root + "/bound").c_str(), MNT_DETACH);
  ::umount2((root + "/tmpfs").c_str(), MNT_DETACH);
}

TEST(ListTree, ListsEveryEntryWithItsStampOrTheFirstFailure) {
  kvtest::TempEnv env;
  const std::string root = make_tree(env);
  auto items = os::list_tree(root);
  ASSERT_TRUE(items);
  std::vector<std::string> rels;
  for (const auto& it : *items) rels.push_back(it.rel);
  // list_tree gives its items in the order of a DepthLastFirst walk; a caller that needs another
  // has to sort them.
  EXPECT_EQ(rels, expected_order(root, os::TreeOrder::DepthLastFirst));
  for (const auto& it : *items) {
    // A stamp taken by path on its own must equal the one from the walk, so that the two can be
    // compared with each other.
    auto want = os::entry_stamp(root + "/" + it.rel);
    ASSERT_TRUE(want);
    EXPECT_EQ(it.stamp, *want) << it.rel;
  }

  auto missing = os::list_tree(root + "/nowhere");
  ASSERT_FALSE(missing);
  // The flag tells that opening failed, and the path is then the full path of the root that was
  // asked for.
  EXPECT_TRUE(missing.error().open);
  EXPECT_EQ(missing.error().path, root + "/nowhere");
  EXPECT_EQ(missing.error().error.code, ENOENT);
}

}  // namespace
}  // namespace kv
