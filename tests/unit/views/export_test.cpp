#include "core/views/export.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/frame/i18n.h"
#include "core/views/report.h"
#include "core/views/xlsx.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::EntryOpts;
using kvtest::TreeBuilder;

// A long node list is made row by row from a copy of the tree; every form must read exactly as
// the same rows held as text, also across the pieces a large file is written in.
TEST(Export, LongNodeListsReadAsTheirRowsHeldAsText) {
  set_current_language(Language::En);
  TreeBuilder b("/data");
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 200; ++f)
      b.file("folder-" + std::to_string(d) + "/file, \"" + std::to_string(f) + "\".txt",
             static_cast<uint64_t>(d * 1000 + f), EntryOpts{.mtime = 1709820300u + f});
  b.file("odd\xff name", 7);
  const Tree t = b.build();
  std::vector<NodeId> ids;
  for (NodeId i = 0; i < t.node_count(); ++i) ids.push_back(i);

  const Table lazy = rows_table(t, ids, "All");
  ASSERT_TRUE(lazy.node_rows) << "a list this long keeps a copy of the tree, not its rows";
  ASSERT_EQ(row_count(lazy), ids.size());
  Table held{lazy.title, lazy.columns, {}, nullptr};
  for_each_row(lazy, [&](const std::vector<Cell>& row) { held.rows.push_back(row); });
  EXPECT_EQ(std::get<std::string>(held.rows[101][0]), "odd\xEF\xBF\xBD name");
  EXPECT_EQ(std::get<std::string>(held.rows[101][5]), "/data/odd\xEF\xBF\xBD name");

  const std::string csv = csv_bytes(lazy);
  EXPECT_EQ(csv, csv_bytes(held));
  EXPECT_GT(csv_pieces(lazy).size(), 1u);
  EXPECT_EQ(tsv_text(lazy), tsv_text(held));
  EXPECT_EQ(xlsx_bytes(lazy).value(), xlsx_bytes(held).value());
  const ReportData d = report_data(
      t, 0, 1709820300, [](const Tree&, NodeId, uint64_t) { return std::vector<ReclaimGroup>{}; });
  EXPECT_EQ(report_html(d, lazy), report_html(d, held));

  kvtest::TempEnv env;
  const std::string path = env.path("all.csv");
  ASSERT_TRUE(export_to_path(ExportFormat::Csv, lazy, nullptr, path));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), csv);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Real write errors, each with the user's text and the file already there left as it was.
TEST(Export, WriteErrorsFromTheSystemKeepTheOldFile) {
  set_current_language(Language::En);
  const Table t{"t", {{"Name", ColumnKind::Text}}, {{std::string("new")}}, nullptr};
  if (const char* mnt = std::getenv("KV_TEST_EXPORT_ROFS")) {
    // In a private mount namespace: a file system made read-only after the old file was written.
    if (::mount("kvtest", mnt, "tmpfs", 0, "size=1m") != 0) std::_Exit(77);
    const std::string path = std::string(mnt) + "/list.csv";
    std::ofstream(path) << "old";
    if (::mount(nullptr, mnt, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) std::_Exit(77);
    auto r = export_to_path(ExportFormat::Csv, t, nullptr, path);
    const bool ok = !r &&
                    r.error() == "No permission to write \"" + path +
                                     "\". Save it in \"Documents\" or on the desktop instead." &&
                    read_all(path) == "old";
    ::umount(mnt);
    std::_Exit(ok ? 0 : 1);
  }
  kvtest::TempEnv env;
  // A folder that is gone by the time the file is written.
  auto missing = write_export_file(ExportFormat::Csv, t, nullptr, env.path("gone/list.csv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The folder to save in, \"" + env.path("gone") +
                                 "\", was not found. Please choose where to save again.");

  const std::string mnt = env.path("ro");
  std::filesystem::create_directories(mnt);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const int rc =
      std::system(("KV_TEST_EXPORT_ROFS='" + mnt + "' unshare -m --propagation private '" + self +
                   "' --gtest_filter=Export.WriteErrorsFromTheSystemKeepTheOldFile "
                   ">/dev/null 2>&1")
                      .c_str());
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(rc), 0) << "a read-only file system: text or old file wrong";
}

}  // namespace
}  // namespace kv
