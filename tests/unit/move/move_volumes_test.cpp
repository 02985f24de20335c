/*
 * Runs the link, free space, volume and counting helpers of the move code against real folders in
 * a temporary tree. Much of it concerns paths that do not exist yet, because a destination is
 * measured before it is created. Failures are told apart by their return values: an error with
 * text, an empty optional or -1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/move/volumes.h"
#include "core/os/volumes.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;
using namespace kv::move;

namespace {

TEST(MoveVolumes, LinkIsAbsoluteAndReadBack) {
  kvtest::TempEnv env;
  fs::create_directories(env.path("far/data"));
  fs::create_directories(env.path("old"));
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which would leave the test early on failure.
  auto cwd = fs::current_path();
  fs::current_path(env.root());
  // The relative target is meant from the working directory. Stored as given, the link would be
  // resolved from its own folder and lead to old/far/data.
  auto made = make_junction(env.path("old/link"), "far/data");
  fs::current_path(cwd);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(fs::read_symlink(env.path("old/link")).string(), env.path("far/data"));
  EXPECT_EQ(junction_target(env.path("old/link")), env.path("far/data"));

  // What exists stays, a missing parent creates nothing, an empty target fails first.
  auto again = make_junction(env.path("old/link"), env.path("far"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_FALSE(make_junction(env.path("nowhere/link"), env.path("far")));
  EXPECT_FALSE(fs::exists(env.path("nowhere")));
  auto empty = make_junction(env.path("old/e"), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "cannot make an empty path absolute");

  // Only links to folders have a target.
  std::ofstream(env.path("file")) << "x";
  fs::create_symlink(env.path("file"), env.path("filelink"));
  for (const char* p : {"far", "file", "filelink", "missing"})
    EXPECT_EQ(junction_target(env.path(p)), std::nullopt) << p;
}

TEST(MoveVolumes, FreeSpaceAndVolumeOfMissingPaths) {
  kvtest::TempEnv env;
  auto here = free_space_of(env.root());
  ASSERT_TRUE(here);
  // None of these folders exist, so the answer has to come from the closest parent that does.
  auto deep = free_space_of(env.path("not/yet/there"));
  ASSERT_TRUE(deep);
  // Both measure one volume; other writers may change it by a little in between.
  EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*here), 64.0 * 1024 * 1024);
  EXPECT_EQ(volume_root_of(env.path("not/yet/there")), kv::os::drive_root_of(env.root()));
  // A relative path names no volume by itself and is not completed from the working directory.
  EXPECT_EQ(volume_root_of("relative/path"), std::nullopt);
  EXPECT_TRUE(same_volume(env.path("a/b"), env.root()));
  // A different volume can be tested only where /dev/shm is a mount of its own; elsewhere this
  // check is left out.
  if (fs::is_directory("/dev/shm") && kv::os::drive_root_of("/dev/shm") != "/") {
    EXPECT_FALSE(same_volume("/dev/shm", env.root()));
  }
}

TEST(MoveVolumes, CountsEntriesAndAppendsSuffixes) {
  kvtest::TempEnv env;
  fs::create_directories(env.path("d/sub"));
  std::ofstream(env.path("d/f")) << "x";
  fs::create_symlink(env.path("d"), env.path("link"));
  // The two are the folder sub and the file f.
  EXPECT_EQ(count_entries(env.path("d")), 2);
  EXPECT_EQ(count_entries(env.path("link")), 2);  // a link is listed through
  EXPECT_EQ(count_entries(env.path("d/sub")), 0);
  // -1 keeps "cannot be listed" apart from the 0 of an empty folder, so a caller must not treat
  // the two alike.
  EXPECT_EQ(count_entries(env.path("d/f")), -1);
  EXPECT_EQ(count_entries(env.path("missing")), -1);
  EXPECT_EQ(path_with_suffix("/mnt/moved/Photos", ".kvq-partial"), "/mnt/moved/Photos.kvq-partial");
  // The lone byte 0xff is not valid UTF-8 and must come through unchanged, as Linux file names are
  // plain bytes.
  EXPECT_EQ(path_with_suffix("/a/\xff", ".kvq-back"), "/a/\xff.kvq-back");
}

}  // namespace
