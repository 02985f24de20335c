// The main of every GoogleTest program of the project. Before any test runs, the process moves
// into a mount namespace of its own whose mounts propagate nowhere, so that a tmpfs, loop or
// FUSE mount a test makes never shows on the machine and cannot outlive the program. At the end
// it writes its counts, with the reason of every skipped test, to the file KV_TEST_SUMMARY
// names; scripts/test-unit adds them up into its summary line.
#include <errno.h>
#include <sched.h>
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
  testing::InitGoogleTest(&argc, argv);
  const char* summary = std::getenv("KV_TEST_SUMMARY");
  testing::UnitTest::GetInstance()->listeners().Append(
      new kvtest::SummaryWriter(summary ? summary : ""));
  // A test that runs this program again as its own child must not write over these counts.
  ::unsetenv("KV_TEST_SUMMARY");
  return RUN_ALL_TESTS();
}
