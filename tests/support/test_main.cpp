// The main of every GoogleTest program of the project. Before any test runs, the process moves
// into a mount namespace of its own whose mounts propagate nowhere, so that a tmpfs, loop or
// FUSE mount a test makes never shows on the machine and cannot outlive the program. At the end
// it writes its counts, with the reason of every skipped test, to the file KV_TEST_SUMMARY
// names; scripts/test-unit adds them up into its summary line. Its tests make their folders in
// a scratch folder of the program's own, removed when the program ends.
#include <errno.h>
#include <ftw.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_mounts.h"

namespace kvtest {
namespace {

std::string g_refused = "not tried";

void enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    g_refused = std::string("unshare(CLONE_NEWNS): ") + ::strerror(errno);
    return;
  }
  // A new namespace still shares propagation with the one it was copied from; without this a
  // mount made here would appear outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_refused = std::string("making / private: ") + ::strerror(errno);
    return;
  }
  g_refused.clear();
}

// The program's scratch folder below TMPDIR (or /tmp), which becomes its TMPDIR: every test
// folder (TempEnv), NTFS image and mount point is made below it, and it goes when the program
// ends, with what a library wrote into a test's folder after the test removed it (GLib keeps
// the first XDG folders it was given for the life of the process, and GTK writes its recent
// files there later).
std::string g_scratch;

void make_scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/kvtest-run-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return;  // the tests then make their folders in TMPDIR itself
  g_scratch = tmpl;
  ::setenv("TMPDIR", g_scratch.c_str(), 1);
}

// Removes the scratch folder without entering a mount that a test left in it (FTW_MOUNT): what
// another file system holds is never the program's to remove; such a mount point stays.
void remove_scratch() {
  if (g_scratch.empty()) return;
  ::nftw(
      g_scratch.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) {
        ::remove(path);
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// One line per count, then one per skipped test: "skip<TAB>Suite.Name<TAB>reason".
class SummaryWriter : public testing::EmptyTestEventListener {
 public:
  explicit SummaryWriter(std::string path) : path_(std::move(path)) {
    // A program killed before its end leaves no file, never the counts of an earlier run.
    if (!path_.empty()) std::remove(path_.c_str());
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* r = info.result();
    if (r->Failed()) {
      ++failed_;
    } else if (r->Skipped()) {
      std::string why;
      for (int i = 0; i < r->total_part_count(); ++i)
        if (r->GetTestPartResult(i).skipped()) why = r->GetTestPartResult(i).message();
      for (char& c : why)
        if (c == '\n' || c == '\t') c = ' ';
      skips_.push_back(std::string(info.test_suite_name()) + "." + info.name() + "\t" + why);
    } else {
      ++passed_;
    }
  }

  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    // A failure outside every test (a global fixture, a suite's set-up) counts once.
    if (unit.ad_hoc_test_result().Failed()) ++failed_;
    for (int i = 0; i < unit.total_test_suite_count(); ++i)
      if (unit.GetTestSuite(i)->ad_hoc_test_result().Failed()) ++failed_;
    std::printf("%d passed, %d failed, %zu skipped\n", passed_, failed_, skips_.size());
    for (const std::string& s : skips_) std::printf("  skipped %s\n", s.c_str());
    std::fflush(stdout);
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    const std::string part = path_ + ".part";
    FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "passed\t%d\nfailed\t%d\n", passed_, failed_);
    for (const std::string& s : skips_) std::fprintf(f, "skip\t%s\n", s.c_str());
    if (std::fclose(f) == 0) std::rename(part.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  int passed_ = 0, failed_ = 0;
  std::vector<std::string> skips_;
};

}  // namespace

const std::string& private_mounts_refused() { return g_refused; }

}  // namespace kvtest

int main(int argc, char** argv) {
  // Before anything starts a thread: a process whose file-system context is shared with
  // another thread cannot leave its mount namespace.
  kvtest::enter_private_mounts();
  kvtest::make_scratch();
  testing::InitGoogleTest(&argc, argv);
  const char* summary = std::getenv("KV_TEST_SUMMARY");
  testing::UnitTest::GetInstance()->listeners().Append(
      new kvtest::SummaryWriter(summary ? summary : ""));
  // A test that runs this program again as its own child must not write over these counts.
  ::unsetenv("KV_TEST_SUMMARY");
  const int rc = RUN_ALL_TESTS();
  kvtest::remove_scratch();
  return rc;
}
