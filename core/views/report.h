// The self-contained HTML page about one folder: totals, largest subfolders, file types, the
// space the cleanup rules could free, and the exported list. No scripts, images or links.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/tree.h"
#include "core/views/export.h"

namespace kv {

inline constexpr size_t kReportFolders = 20;

struct ReportFolderRow {
  std::string name;
  uint64_t size = 0;
  uint64_t files = 0;
  uint8_t cat = 0;  // the category holding the most file bytes below the folder
};

struct ReportTypeRow {
  uint64_t size = 0;
  uint8_t cat = 0;
  uint64_t files = 0;
};

struct ReclaimRow {
  std::string title;
  uint64_t size = 0;
  uint64_t count = 0;
  uint8_t risk = 0;  // 0 safe, 1 review
};

struct ReportData {
  std::string path;
  uint64_t size = 0, files = 0, folders = 0;
  uint64_t now = 0;
  std::vector<ReportFolderRow> subfolders;
  std::vector<ReportTypeRow> types;
  std::vector<ReclaimRow> reclaim;
  std::string app;
};

// One group of what the cleanup rules matched below the report root, in the matcher's order.
struct ReclaimGroup {
  std::string rule_id;
  uint8_t risk = 0;  // 0 safe, 1 review, 2 risky
  bool no_delete = false;
  uint64_t total = 0;
  uint64_t count = 0;
};
using ReclaimMatcher =
    std::function<std::vector<ReclaimGroup>(const Tree& tree, NodeId root, uint64_t now)>;
// The built-in cleanup rules matched over the tree, skipping nothing.
std::vector<ReclaimGroup> cleanup_rule_groups(const Tree& tree, NodeId root, uint64_t now);

// The figures of the report; the caller holds the index lock and has checked the root.
ReportData report_data(const Tree& tree, NodeId root, uint64_t now,
                       const ReclaimMatcher& matcher = cleanup_rule_groups);
std::string report_html(const ReportData& data, const Table& table);
std::string html_escape(std::string_view text);
// A name or path as the page shows it: every control, line break and direction mark that could
// make it pass for another ("rlo\u202Etxt.exe" reading "rloexe.txt") made visible, C0 controls
// as their control pictures and the others as ⟨U+XXXX⟩.
std::string shown_name(std::string_view text);

}  // namespace kv
