#include "core/views/export.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// A text a spreadsheet would take for a formula keeps an apostrophe in front in every text form;
// numbers, and texts that only hold such a character further on, are written as they are.
TEST(Export, FormulaLikeTextCellsKeepALeadingApostrophe) {
  set_current_language(Language::En);
  struct Case {
    Cell cell;
    const char* csv;  // the field as the CSV file has it
    const char* tsv;  // the field of the copied rows
  } cases[] = {
      {std::string("=cmd|' /C calc'!A0"), "'=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {std::string("+1.txt"), "'+1.txt", "'+1.txt"},
      {std::string("-5"), "'-5", "'-5"},
      {std::string("@SUM(A1)"), "'@SUM(A1)", "'@SUM(A1)"},
      {std::string("\tlead"), "'\tlead", "' lead"},
      {std::string("\rlead"), "\"'\rlead\"", "' lead"},
      {std::string("=a,b"), "\"'=a,b\"", "'=a,b"},
      {std::string("a=b-c"), "a=b-c", "a=b-c"},
      {std::string(" =x"), " =x", " =x"},
      {std::string(""), "", ""},
      {uint64_t{5}, "5", "5"},
  };
  for (const auto& c : cases) {
    const Table t{"t",
                  {{"Name", ColumnKind::Text}, {"Size", ColumnKind::Bytes}},
                  {{c.cell, std::string("-5")}},
                  nullptr};
    // A bytes cell stays a number whatever its text: "-5" reads as none.
    EXPECT_EQ(csv_bytes(t),
              std::string("\xEF\xBB\xBFName,Size,Unit,Size (bytes)\r\n") + c.csv + ",0,B,0\r\n")
        << c.csv;
    EXPECT_EQ(tsv_text(t),
              std::string("Name\tSize\tUnit\tSize (bytes)\r\n") + c.tsv + "\t0\tB\t0\r\n")
        << c.tsv;
  }
  // The rows the core builds of index nodes, copied or exported, go the same way.
  const Tree tree = TreeBuilder("/data").file("=cmd|calc.csv", 3).file("-5", 4).build();
  const Table rows = rows_table(tree, {1, 2}, "t");
  const std::string tsv = tsv_text(rows);
  EXPECT_NE(tsv.find("\r\n'=cmd|calc.csv\t"), std::string::npos) << tsv;
  EXPECT_NE(tsv.find("\r\n'-5\t"), std::string::npos) << tsv;
  EXPECT_NE(tsv.find("\t/data/-5\r\n"), std::string::npos) << tsv;
  EXPECT_NE(csv_bytes(rows).find("\r\n'-5,"), std::string::npos);
}

TEST(Export, FullFilePathsByStyle) {
  struct Case {
    const char* path;
    bool posix, windows;
  } cases[] = {
      {"/home/ann/list.csv", true, false},    {"list.csv", false, false},
      {"./list.csv", false, false},           {"", false, false},
      {"/home/ann/../x.csv", false, false},   {"/home/ann/..", false, false},
      {"/home/ann/", false, false},           {"/home/ann/..x/y.csv", true, false},
      {"C:\\Reports\\list.csv", false, true}, {"C:\\Reports\\..\\list.csv", false, false},
      {"C:list.csv", false, false},           {"\\\\server\\share\\a.csv", false, true},
      {"C:/Reports/../a.csv", false, false},  {"C:\\Reports\\", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_full_file_path(c.path, kPosixStyle), c.posix) << c.path;
    EXPECT_EQ(is_full_file_path(c.path, kWindowsStyle), c.windows) << c.path;
  }
}

// What the folder holds, entry by entry, without following links: kind, mode, owner, link text
// and content.
std::map<std::string, std::string> manifest(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_rdev);
    if (S_ISLNK(st.st_mode)) v += " -> " + std::filesystem::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) v += " " + read_all(p);
    out[p.substr(root.size())] = v;
  }
  return out;
}

// The places an export may be sent, all inside the test's own folder: each is refused with its
// text or written as said, and nothing else in the folder changes.
TEST(Export, OnlyARegularFileIsEverReplaced) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  const std::string d = env.path("tmp/out");
  std::filesystem::create_directories(d + "/sub");
  std::filesystem::create_directories(d + "/folder");
  std::ofstream(d + "/real.csv") << "old real";
  std::ofstream(d + "/sub/other.csv") << "old other";
  std::ofstream(d + "/theirs.csv") << "their old";
  ASSERT_EQ(::chown((d + "/theirs.csv").c_str(), 4242, 4343), 0) << "the tests run as root";
  ASSERT_EQ(::chmod((d + "/theirs.csv").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d + "/pipe.csv").c_str(), 0644), 0);
  // The test's own device node, a copy of /dev/zero's numbers; it is never opened.
  ASSERT_EQ(::mknod((d + "/zero.csv").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0)
      << "making a device node needs CAP_MKNOD: " << std::strerror(errno);
  std::filesystem::create_symlink(d + "/real.csv", d + "/to-real.csv");
  std::filesystem::create_symlink(d + "/folder", d + "/to-folder.csv");
  std::filesystem::create_symlink(d + "/nowhere", d + "/dangling.csv");

  const Table t{"t", {{"Name", ColumnKind::Text}}, {{std::string("new")}}, nullptr};
  const std::string fresh = "\xEF\xBB\xBFName\r\nnew\r\n";
  auto not_file = [](const std::string& p) {
    return "\"" + p +
           "\" is not a regular file, so it was not replaced. Choose another file name "
           "or another place to save.";
  };
  auto not_full = [](const std::string& p) {
    return "\"" + p + "\" is not the full path of a file. Please choose where to save again.";
  };
  struct Case {
    std::string path, want;  // the error, or "" for a write
    std::string changed;     // the entry that was written, as the manifest names it
  } cases[] = {
      {"relative.csv", not_full("relative.csv"), ""},
      {d + "/sub/../escaped.csv", not_full(d + "/sub/../escaped.csv"), ""},
      {d + "/pipe.csv", not_file(d + "/pipe.csv"), ""},
      {d + "/zero.csv", not_file(d + "/zero.csv"), ""},
      {d + "/folder", not_file(d + "/folder"), ""},
      {d + "/to-folder.csv", not_file(d + "/to-folder.csv"), ""},
      {d + "/dangling.csv", not_file(d + "/dangling.csv"), ""},
      {d + "/to-real.csv", "", "/real.csv"},
      {d + "/theirs.csv", "", "/theirs.csv"},
      {d + "/sub/other.csv", "", "/sub/other.csv"},
      {d + "/new/deeper/made.csv", "", "/new/deeper/made.csv"},
  };
  // A relative path is refused before anything is made in the working folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d);
  for (const auto& c : cases) {
    const auto before = manifest(d);
    auto r = export_to_path(ExportFormat::Csv, t, nullptr, c.path);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.path;
    auto after = manifest(d);
    if (!c.changed.empty()) {
      ASSERT_TRUE(after.count(c.changed)) << c.path;
      EXPECT_EQ(read_all(d + c.changed), fresh) << c.path;
      after.erase(c.changed);
      // Folders made on the way are the only other new entries.
      for (std::string p = std::filesystem::path(c.changed).parent_path(); p != "/";
           p = std::filesystem::path(p).parent_path())
        if (!before.count(p)) after.erase(p);
      auto was = before;
      was.erase(c.changed);
      EXPECT_EQ(after, was) << c.path;
    } else {
      EXPECT_EQ(after, before) << c.path;
    }
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_symlink(d + "/to-real.csv"));
  struct stat st {};
  ASSERT_EQ(::lstat((d + "/theirs.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  ASSERT_EQ(::lstat((d + "/pipe.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace kv
