#include "core/views/export.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kv
