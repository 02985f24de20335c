/*
 * Checks how a path is split into server and share, which time limit it gets, and which message a
 * failed folder check returns. Real files cover the plain outcomes. For system errors and a hung
 * drive, a probe set through set_access_probe returns a chosen errno or blocks. The probe stays
 * set between calls, so the tests that install one pass nullptr once they are done with it.
 */
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "core/scan/access.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

TEST(Access, SharePathForms) {
  struct Case {
    const char* path;
    bool unc;
    const char* server;
    const char* share;
  };
  const Case cases[] = {
      {"\\\\srv\\share\\dir", true, "srv", "share"},
      {"//srv/share", true, "srv", "share"},
      {"\\\\?\\UNC\\srv\\share\\x", true, "srv", "share"},
      {"\\\\?\\unc\\srv\\share", true, "srv", "share"},
      {"\\\\?\\C:\\x", false, nullptr, nullptr},
      {"\\\\.\\C:\\x", false, nullptr, nullptr},
      {"\\\\srv", true, nullptr, nullptr},
      {"\\\\", true, nullptr, nullptr},
      {"C:\\data", false, nullptr, nullptr},
      {"/home/ann", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unc_path(c.path), c.unc) << c.path;
    auto ss = unc_server_share(c.path);
    if (c.server) {
      ASSERT_TRUE(ss) << c.path;
      EXPECT_EQ(ss->first, c.server);
      EXPECT_EQ(ss->second, c.share);
    } else if (std::string_view(c.path).rfind("\\\\?\\", 0) != 0 &&
               std::string_view(c.path).rfind("\\\\.\\", 0) != 0) {
      EXPECT_FALSE(ss) << c.path;
    }
  }
  // A share gets 8 seconds, against 3 for the local folder in the next test.
  EXPECT_EQ(access_timeout_seconds("\\\\srv\\share"), 8u);
}

TEST(Access, RealFoldersFilesAndMissingPaths) {
  scantest::ScratchEnv env;
  const std::string dir = env.tree();
  scantest::write_file(dir + "/f.txt", 1);
  EXPECT_TRUE(check_folder_access(dir, 3));
  EXPECT_EQ(check_folder_access(dir + "/f.txt", 3).error(),
            "\"" + dir + "/f.txt\" is a file, not a folder. Please choose a folder.");
  EXPECT_EQ(
      check_folder_access(dir + "/gone", 3).error(),
      "\"" + dir +
          "/gone\" was not found. It may have been moved or deleted, or the drive was unplugged. "
          "Check the path and try again.");
  EXPECT_EQ(access_timeout_seconds(dir), 3u);
}

TEST(Access, SystemErrorsBecomePlainMessages) {
  const std::string p = "/srv/data";
  struct Case {
    int err;
    std::string start;
  };
  const Case cases[] = {
      {EACCES, "No permission to read \"/srv/data\"."},
      {EPERM, "No permission to read \"/srv/data\"."},
      {ENOMEDIUM, "The drive of \"/srv/data\" is not ready"},
      {EHOSTUNREACH, "Cannot reach the server \"/\"."},
      {EKEYEXPIRED, "You need to sign in to the server \"/\" first."},
      {EIO, "Could not read \"/srv/data\": Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    // The probe ignores the path it is given, so /srv/data need not exist. Only the start of each
    // message is compared.
    set_access_probe([err = c.err](const std::string&) { return err; });
    auto r = check_folder_access(p, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, c.start.size()), c.start) << c.err;
  }
  set_access_probe(nullptr);
}

TEST(Access, HungProbeTimesOutAndNamesTheDrive) {
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  // The gate is captured by value, so the probe keeps its own hold on the shared state after the
  // test returns. It is opened only after the check has returned, so the 1 second limit must end
  // the wait.
  set_access_probe([gate](const std::string&) {
    gate.wait();
    return 0;
  });
  auto r = check_folder_access("/srv/data", 1);
  set_access_probe(nullptr);
  release->set_value();  // the stuck thread ends on its own; its late answer is dropped
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "\"/\" did not answer within 1 seconds; it may be disconnected or off. Check the "
            "network and try again; "
            "other drives are not affected meanwhile.");
}

}  // namespace
}  // namespace kv
