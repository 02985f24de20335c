#include <gtest/gtest.h>

#include "core/os/entries.h"
#include "core/os/remove.h"
#include "core/os/test_fault.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/temp_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

struct Listed {
  std::map<std::string, std::set<std::string>> files;  // folder rel -> its file names
  std::map<std::string, int> errors;                   // file rel -> its error
  std::set<std::string> unlisted;                      // folders not listed
  size_t looked = 0;
};

// Checks what every listing must hold (a folder's parent listed before it, its files one range,
// the folders of one parent side by side) and gives what was listed.
Listed check(const os::RemovalTree& t) {
  Listed out;
  const auto& folders = t.folders();
  const auto& files = t.files();
  uint32_t last_parent = 0;
  std::set<uint32_t> parents_done;
  for (uint32_t i = 0; i < folders.size(); ++i) {
    const auto& f = folders[i];
    if (i > 0) {
      EXPECT_LT(f.parent, i);
      EXPECT_EQ(f.rel,
                folders[f.parent].rel.empty() ? f.name : folders[f.parent].rel + "/" + f.name);
      // Siblings are contiguous: a parent, once left, never comes back.
      if (f.parent != last_parent) {
        EXPECT_TRUE(parents_done.insert(last_parent).second);
      }
      EXPECT_FALSE(parents_done.count(f.parent)) << f.rel;
      last_parent = f.parent;
    }
    if (!f.listed) {
      out.unlisted.insert(f.rel);
      EXPECT_EQ(f.file_count, 0u);
      continue;
    }
    auto& names = out.files[f.rel];
    for (uint32_t k = f.first_file; k < f.first_file + f.file_count; ++k) {
      EXPECT_EQ(files[k].folder, i);
      names.insert(files[k].name);
      const std::string rel = f.rel.empty() ? files[k].name : f.rel + "/" + files[k].name;
      if (files[k].error) out.errors[rel] = files[k].error;
      out.looked += files[k].looked;
      if (files[k].looked && !files[k].error) {
        struct stat st {};
        EXPECT_EQ(::lstat(t.file_path(k).c_str(), &st), 0);
        EXPECT_EQ(files[k].ino, st.st_ino);
        EXPECT_EQ(files[k].size, static_cast<uint64_t>(st.st_size)) << rel;
      }
    }
  }
  // Folders are listed in the order of their numbers.
  for (size_t k = 1; k < files.size(); ++k) EXPECT_LE(files[k - 1].folder, files[k].folder);
  size_t counted = 0;
  for (const auto& [rel, names] : out.files) counted += names.size();
  EXPECT_EQ(counted, files.size());
  return out;
}

TEST(RemovalListing, ListsEachFolderBreadthFirstWithItsFilesLookedAtOrNot) {
  kvtest::TempEnv env;
  const std::string root = env.path("root");
  const std::string item = root + "/item";
  for (const char* d : {"a/a1/a11", "a/a2", "b/b1", "c"}) fs::create_directories(item + "/" + d);
  for (const char* f : {"top", "a/af", "a/a1/a11/deep", "a/a2/x", "b/bf", "b/bg", "b/b1/bb"})
    std::ofstream(item + "/" + f) << f;
  fs::create_symlink("a", item + "/link");
  auto place = os::ItemPlace::reach(root, item);
  ASSERT_TRUE(place);
  auto facts = place->look();
  ASSERT_TRUE(facts);
  const std::map<std::string, std::set<std::string>> want = {
      {"", {"top", "link"}}, {"a", {"af"}},       {"a/a1", {}},     {"a/a1/a11", {"deep"}},
      {"a/a2", {"x"}},       {"b", {"bf", "bg"}}, {"b/b1", {"bb"}}, {"c", {}}};
  for (bool look : {true, false}) {
    SCOPED_TRACE(look);
    auto t = os::RemovalTree::list(*place, *facts, nullptr, look);
    Listed l = check(t);
    EXPECT_EQ(l.files, want);
    EXPECT_TRUE(l.unlisted.empty());
    EXPECT_EQ(l.looked, look ? 8u : 0u);
    // Breadth first: every folder of one depth before the next.
    size_t depth = 0;
    for (const auto& f : t.folders()) {
      const size_t d = f.rel.empty() ? 0 : 1 + std::count(f.rel.begin(), f.rel.end(), '/');
      EXPECT_GE(d, depth) << f.rel;
      depth = d;
    }
  }
}

TEST(RemovalListing, FaultsGoneEntriesBudgetAndASwappedFolder) {
  kvtest::TempEnv env;
  const std::string root = env.path("root");
  const std::string item = root + "/item";
  for (const char* d : {"a/inner", "b"}) fs::create_directories(item + "/" + d);
  for (const char* f : {"a/af", "a/inner/i", "b/bf", "b/bg"}) std::ofstream(item + "/" + f) << f;
  auto place = os::ItemPlace::reach(root, item);
  ASSERT_TRUE(place);
  auto facts = place->look();
  ASSERT_TRUE(facts);

  // A file or folder that cannot be looked at is a file with its error; one gone is left out.
  Listed l;
  {
    os::FaultScope fault("stat", [&](const std::string& path) {
      if (path == item + "/a/af") return EIO;
      if (path == item + "/b/bg") return ENOENT;
      if (path == item + "/a/inner") return EACCES;
      return 0;
    });
    l = check(os::RemovalTree::list(*place, *facts, nullptr));
  }
  EXPECT_EQ(l.errors, (std::map<std::string, int>{{"a/af", EIO}, {"a/inner", EACCES}}));
  EXPECT_EQ(l.files.at("b"), std::set<std::string>{"bf"});
  EXPECT_FALSE(l.files.count("a/inner"));

  // The budget is asked before each folder with the files found so far; false ends there.
  std::vector<uint64_t> asked;
  auto cut = os::RemovalTree::list(*place, *facts, [&](uint64_t files) {
    asked.push_back(files);
    return asked.size() < 3;
  });
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], 0u);
  Listed c = check(cut);
  EXPECT_EQ(c.files.size(), 2u);  // the item and its first folder

  // Folders put in others' places after their parent was listed are not listed, nor what they
  // hold.
  int calls = 0;
  auto swapped = os::RemovalTree::list(*place, *facts, [&](uint64_t) {
    if (++calls == 2)
      for (const char* d : {"a", "b"}) {
        fs::rename(item + "/" + d, root + "/" + d + ".old");
        fs::create_directories(item + "/" + d + "/inner");
      }
    return true;
  });
  Listed w = check(swapped);
  EXPECT_EQ(w.unlisted, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(swapped.folders().size(), 3u);
}

TEST(RemoveTree, RemovesByPathWithNoLinkFollowed) {
  kvtest::TempEnv env;
  const std::string root = env.path("root");
  const std::string outside = env.path("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/kept") << "kept";
  const std::string item = root + "/item";
  fs::create_directories(item + "/a/deep");
  for (const char* f : {"top", "a/af", "a/deep/d"}) std::ofstream(item + "/" + f) << f;
  fs::create_directory_symlink(outside, item + "/to_folder");
  fs::create_symlink(outside + "/kept", item + "/a/to_file");
  std::ofstream(root + "/file") << "f";

  for (const std::string& path : {item, root + "/file", root + "/never_there"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(os::remove_tree(path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_TRUE(fs::exists(outside + "/kept"));
  EXPECT_TRUE(os::remove_tree(root + "/gone_folder/below"));
}

// What cannot go stays and the first failure is the answer; everything else goes.
TEST(RemoveTree, LeavesAMountAndAnUnremovableFileAndSaysSo) {
  KV_NEED_PRIVATE_MOUNTS();
  kvtest::TempEnv env;
  const std::string item = env.path("root") + "/item";
  for (const char* d : {"mnt", "locked", "free"}) fs::create_directories(item + "/" + d);
  for (const char* f : {"locked/in", "free/f", "top"}) std::ofstream(item + "/" + f) << f;
  if (std::system(("chattr +i '" + item + "/locked' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the scratch file system refuses chattr +i";
  ASSERT_EQ(::mount("kvtest", (item + "/mnt").c_str(), "tmpfs", 0, "size=64k"), 0) << errno;
  std::ofstream(item + "/mnt/inside") << "x";
  auto removed = os::remove_tree(item);
  const bool mount_kept = fs::exists(item + "/mnt/inside");
  ::umount2((item + "/mnt").c_str(), MNT_DETACH);
  const bool locked_kept = fs::exists(item + "/locked/in");
  std::system(("chattr -i '" + item + "/locked'").c_str());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, EPERM);
  EXPECT_TRUE(mount_kept);
  EXPECT_TRUE(locked_kept);
  EXPECT_FALSE(fs::exists(item + "/free"));
  EXPECT_FALSE(fs::exists(item + "/top"));
  EXPECT_TRUE(os::remove_tree(item));
  EXPECT_FALSE(fs::exists(item));
}

}  // namespace
}  // namespace kv
