/*
 * Builds a single HTML page about a folder in two steps. The first gathers the figures from the
 * tree: largest subfolders, file types, reclaimable groups and totals. The second takes those
 * figures and an export table, without the tree, and appends the page section by section to one
 * string. Names from the disk pass through two filters on the way, one that makes hidden
 * characters visible and one that escapes markup. Styles and colours are written into the page
 * itself.
 */
#include "core/views/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "core/frame/about.h"
#include "core/frame/i18n.h"
#include "core/index/categories.h"
#include "core/index/tree_ops.h"
#include "core/os/local_time.h"
#include "core/os/path_style.h"
#include "core/views/analysis.h"

namespace kv {

namespace {

// Indexed by category code, 0 to 9. These go inline into bars and swatches, so they stay the same
// in the light and dark schemes.
constexpr std::array<const char*, 10> kCategoryColours = {
    "#c3c2b7", "#2a78d6", "#1baf7a", "#e34948", "#e87ba4",
    "#eda100", "#6250d6", "#008300", "#eb6834", "#898781"};

// The class names must match those written by report_html and append_cell: for example, "n"
// right-aligns numbers and "path" sets a monospace font that may break anywhere.
constexpr const char* kStyle =
    "\n"
    ":root{--bg:#f7f6f2;--card:#fff;--ink:#1b1b19;--muted:#6b6a64;--line:#e3e1da;--track:#efeee9;"
    "--accent:#1f6f5c}\n"
    "@media (prefers-color-scheme:dark){:root{--bg:#1a1a18;--card:#242422;--ink:#f0efec;"
    "--muted:#a3a29b;--line:#3a3936;--track:#2f2e2b;--accent:#5fbfa3}}\n"
    "*{box-sizing:border-box}body{margin:0;background:var(--bg);color:var(--ink);font:15px/1.55 "
    "\"Segoe UI\",\"Microsoft JhengHei UI\",\"Microsoft JhengHei\",sans-serif}\n"
    "main{max-width:1080px;margin:0 auto;padding:32px 28px 48px}\n"
    "header h1{font-size:26px;margin:0 0 4px}header "
    ".path{font-family:Consolas,monospace;color:var(--muted);word-break:break-all}\n"
    ".cards{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;margin:22px 0 8px}\n"
    ".card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px "
    "16px}\n"
    ".card .k{color:var(--muted);font-size:13px}.card "
    ".v{font-size:24px;font-weight:600;margin-top:2px}\n"
    "section{background:var(--card);border:1px solid "
    "var(--line);border-radius:10px;padding:18px 20px;margin-top:18px}\n"
    "h2{font-size:18px;margin:0 0 12px}\n"
    "table{width:100%;border-collapse:collapse}th,td{text-align:left;padding:6px "
    "8px;border-bottom:1px solid var(--line);vertical-align:middle}\n"
    "th{color:var(--muted);font-weight:500;font-size:13px}td.n,th.n{text-align:right;font-variant-"
    "numeric:tabular-nums;white-space:nowrap}\n"
    ".bar{height:12px;background:var(--track);border-radius:3px;min-width:160px}.bar "
    "i{display:block;height:100%;border-radius:3px}\n"
    ".stack{display:flex;height:22px;border-radius:5px;overflow:hidden;margin:4px 0 14px}.stack "
    "i{display:block;height:100%}\n"
    ".sw{display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:7px;vertical-"
    "align:-1px}\n"
    ".pill{display:inline-block;font-size:12px;padding:1px 8px;border-radius:99px;border:1px solid "
    "var(--line)}\n"
    ".pill.safe{color:#14714f;border-color:#9fd4bf}.pill.review{color:#9a5b00;border-color:#"
    "efc77f}\n"
    ".big{font-size:22px;font-weight:600;color:var(--accent)}\n"
    "footer{color:var(--muted);font-size:12px;margin-top:22px}\n"
    "td.path{font-family:Consolas,monospace;font-size:12.5px;word-break:break-all}\n";

// A code above 9 takes the colour of code 0 instead of reading past the table.
const char* colour(uint8_t cat) { return kCategoryColours[cat <= 9 ? cat : 0]; }

const char* page_lang(Language l) {
  switch (l) {
    case Language::ZhTw:
      return "zh-TW";
    case Language::ZhCn:
      return "zh-CN";
    case Language::Ja:
      return "ja-JP";
    case Language::Ko:
      return "ko-KR";
    case Language::Es:
      return "es-ES";
    default:
      return "en-US";
  }
}

// A number with a fixed count of decimals and a point, whatever the language or C locale.
std::string fixed(double x, int decimals) {
  // The result goes into CSS widths, where a decimal comma would void the declaration. For
  // example, 33.333 with one decimal gives "33.3"; a number too long for the buffer gives "0".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

const char* risk_key(uint8_t risk) {
  return risk == 0 ? "risk.safe" : risk == 1 ? "risk.review" : "risk.risky";
}

// Finds the category with the most bytes under the folder. Code 0 wins only when it is strictly
// larger than every other: sums of 5 for codes 0 and 3 give 3, and all zeros give 9.
uint8_t main_category(const Tree& tree, NodeId folder) {
  std::array<uint64_t, 10> sums{};
  category_sizes_under(tree, folder, sums);
  uint8_t best = 0;
  // Equal sums go to the higher code, so a folder without file bytes shows as system files.
  for (uint8_t c = 1; c < 10; ++c)
    if (sums[c] >= sums[best]) best = c;
  return best;
}

std::string time_text(uint64_t now) {
  // A time that can't be converted falls back to a default date rather than failing the report.
  os::LocalDate d = os::local_date_of(now).value_or(os::LocalDate{});
  char hm[16];
  std::snprintf(hm, sizeof hm, "%02u:%02u", unsigned{d.hour}, unsigned{d.minute});
  return date_text(d.year, d.month, d.day) + " " + hm;
}

// A path of this system: absolute where "/" separates, holding the separator where "\\" does
// (a "/" inside a name such as "Archives / disc images" is then no sign of a path).
bool looks_like_path(std::string_view text) {
  if (kNativeStyle.slash_is_sep) return text.find(kNativeStyle.sep) != std::string_view::npos;
  return !text.empty() && text.front() == kNativeStyle.sep;
}

void append_cell(std::string& out, const Column& col, const Cell& cell) {
  // The column's kind decides the format, not the type held in the cell. A cell that yields no
  // number is shown as 0 in byte and count columns and as an empty cell in date columns.
  switch (col.kind) {
    case ColumnKind::Text: {
      // The path test runs on the raw text, before control characters are replaced.
      const std::string text = cell_text(cell);
      out += looks_like_path(text) ? "<td class=\"path\">" : "<td>";
      out += html_escape(shown_name(text));
      out += "</td>";
      break;
    }
    case ColumnKind::Bytes:
      out += "<td class=\"n\">" + size_text(cell_number(cell).value_or(0)) + "</td>";
      break;
    case ColumnKind::Count:
      out += "<td class=\"n\">" + grouped_integer(cell_number(cell).value_or(0)) + "</td>";
      break;
    case ColumnKind::Date: {
      const uint64_t n = cell_number(cell).value_or(0);
      out += "<td class=\"n\">" + date_cell_text(n) + "</td>";
      break;
    }
  }
}

}  // namespace

// Replaces control characters, line separators and bidirectional controls with visible signs, so a
// name can't break or reorder the text around it. It works on bytes and copies everything else
// unchanged, ill-formed bytes included.
std::string shown_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto marked = [&](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", code);
    out += "\u27E8";
    out += buf;
    out += "\u27E9";
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20) {
      // The control pictures U+2400..U+241F stand for the C0 controls.
      out += "\xE2\x90";
      // The last byte runs from 0x80 to 0x9F, a valid UTF-8 continuation. A tab, 0x09, becomes E2
      // 90 89, which is U+2409.
      out += static_cast<char>(0x80 + b);
    } else if (b == 0x7F) {
      out += "\u2421";
    } else if (b == 0xC2 && i + 1 < text.size() && text[i + 1] == '\x85') {
      marked(0x85);
      ++i;
    } else if ((b == 0xE2) && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      // Decodes a three-byte sequence: E2 80 AE gives 0x2000, 0 and 0x2E, together U+202E, the
      // right-to-left override.
      const unsigned code = ((b & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      const bool hidden = code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
                          (code >= 0x2066 && code <= 0x2069);
      // The masks above drop the top bits, so E2 00 2E would also decode to U+202E. Requiring real
      // continuation bytes keeps such ill-formed input from being swallowed as one character.
      if (hidden && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        marked(code);
        // The loop's own step skips the third byte.
        i += 2;
      } else {
        // Only the lead byte is copied; the next two go through the loop themselves, so a control
        // character among them is still marked.
        out += text[i];
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// One pass over the input, so the ampersands it adds aren't escaped again. Single quotes are left
// as they are, so an attribute holding this text must use double quotes.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reads the tree throughout, so the tree must not change during the call, and root must be a valid
// node because it is read without a check.
ReportData report_data(const Tree& tree, NodeId root, uint64_t now, const ReclaimMatcher& matcher) {
  ReportData d;
  const Node& r = tree.node(root);
  std::vector<NodeId> folders;
  if (r.first_child != kNoNode)
    for (uint32_t j = 0; j < r.child_count; ++j) {
      // Children have consecutive ids from first_child. Entries that are no longer live still take
      // up a place in that range, hence the test below.
      const NodeId c = r.first_child + j;
      if (tree.node(c).is_dir() && tree.node(c).is_live()) folders.push_back(c);
    }
  // Sorted before the cut so that the largest remain, and the category sums are then made only for
  // the folders kept. report_html also relies on the first row being the largest.
  std::stable_sort(folders.begin(), folders.end(),
                   [&](NodeId a, NodeId b) { return tree.node(a).size > tree.node(b).size; });
  if (folders.size() > kReportFolders) folders.resize(kReportFolders);
  for (NodeId f : folders) {
    const Node& n = tree.node(f);
    d.subfolders.push_back({node_name_text(tree, f), n.size, n.files, main_category(tree, f)});
  }
  for (const CategoryRow& c : type_breakdown(tree, root))
    if (c.size != 0) d.types.push_back({c.size, c.cat, c.files});
  for (const ReclaimGroup& g : matcher(tree, root, now)) {
    // Leaves out groups of risk 2 or more, groups marked as not to be deleted and empty ones. The
    // reclaimable total on the page is summed from what remains.
    if (g.risk >= 2 || g.no_delete || g.total == 0) continue;
    const std::string title_key = "rule." + g.rule_id + ".title";
    d.reclaim.push_back({translate(title_key), g.total, g.count, g.risk});
  }
  d.path = full_path(tree, root);
  d.size = r.size;
  d.files = r.files;
  d.folders = r.dirs;
  d.now = now;
  const std::string name = translate("app.name");
  const std::string product = std::string("Korvantel ") + build_version();
  // When the translated name is the product name itself, it is not written twice.
  d.app = name == "Korvantel" ? product : name + " " + product;
  return d;
}

std::string report_html(const ReportData& d, const Table& table) {
  std::string o;
  // An estimate to limit regrowth, not a bound: 1000 rows reserve 176,384 bytes.
  o.reserve(16384 + row_count(table) * 160);
  uint64_t reclaim_total = 0;
  for (const ReclaimRow& r : d.reclaim) reclaim_total += r.size;

  o += "<!DOCTYPE html>\n<html lang=\"";
  o += page_lang(current_language());
  o += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
       "content=\"width=device-width,initial-scale=1\"><title>";
  const std::string path = shown_name(d.path);
  // The path is marked before it enters the sentence, and the whole sentence is then escaped once.
  // The header below needs the path alone and escapes it separately.
  o += html_escape(translate("rep.title", {{"path", path}}));
  o += "</title><style>";
  o += kStyle;
  o += "</style></head><body><main>";

  o += "<header><h1>" + translate("rep.h1") + "</h1><div class=\"path\">" + html_escape(path) +
       "</div></header><div class=\"cards\">";
  // Label and value are inserted without escaping, so pass only translations and formatted
  // numbers, not names from the disk.
  auto card = [&](const std::string& label, const std::string& value) {
    o += "<div class=\"card\"><div class=\"k\">" + label + "</div><div class=\"v\">" + value +
         "</div></div>";
  };
  card(translate("rep.total"), size_text(d.size));
  card(translate("common.files"), grouped_integer(d.files));
  card(translate("common.folders"), grouped_integer(d.folders));
  card(translate("rep.reclaim"), size_text(reclaim_total));
  o += "</div>";

  o += "<section><h2>" + translate("rep.top20") + "</h2><table><tr><th>" +
       translate("common.folder") + "</th><th></th><th class=\"n\">" + translate("col.size") +
       "</th><th class=\"n\">" + translate("rep.share") + "</th><th class=\"n\">" +
       translate("col.files") + "</th></tr>";
  // Bars are scaled to the largest folder, while the share column is relative to the whole root.
  // In a root of 200 bytes with folders of 80 and 20, the bars are 100.0% and 25.0% wide and the
  // shares 40 and 10 percent. The 1.0 avoids dividing by zero.
  const double first = d.subfolders.empty() || d.subfolders[0].size == 0
                           ? 1.0
                           : static_cast<double>(d.subfolders[0].size);
  for (const ReportFolderRow& f : d.subfolders) {
    const double share = d.size == 0 ? 0.0 : static_cast<double>(f.size) * 100.0 / d.size;
    o += "<tr><td>" + html_escape(shown_name(f.name)) + "</td><td><div class=\"bar\" title=\"" +
         translate("rep.mostly", {{"cat", translate(category_key(f.cat))}}) +
         "\"><i style=\"width:" + fixed(static_cast<double>(f.size) * 100.0 / first, 1) +
         "%;background:" + colour(f.cat) + "\"></i></div></td><td class=\"n\">" +
         size_text(f.size) + "</td><td class=\"n\">" + decimal_text(share) +
         "%</td><td class=\"n\">" + grouped_integer(f.files) + "</td></tr>";
  }
  if (d.subfolders.empty()) o += "<tr><td colspan=\"5\">" + translate("rep.noSub") + "</td></tr>";
  o += "</table><p style=\"color:var(--muted);font-size:13px;margin:10px 0 0\">" +
       translate("rep.barNote") + "</p></section>";

  // Type shares are taken of the listed types' sum rather than the root's size, so the segments of
  // the stacked bar fill it: 60 and 20 bytes give 75.00% and 25.00%.
  uint64_t type_sum = 0;
  for (const ReportTypeRow& t : d.types) type_sum += t.size;
  const double tsum = type_sum == 0 ? 1.0 : static_cast<double>(type_sum);
  o += "<section><h2>" + translate("rep.types") + "</h2><div class=\"stack\">";
  for (const ReportTypeRow& t : d.types)
    o += "<i title=\"" + translate(category_key(t.cat)) +
         "\" style=\"width:" + fixed(static_cast<double>(t.size) * 100.0 / tsum, 2) +
         "%;background:" + colour(t.cat) + "\"></i>";
  o += "</div><table><tr><th>" + translate("col.type") + "</th><th class=\"n\">" +
       translate("col.size") + "</th><th class=\"n\">" + translate("rep.share") +
       "</th><th class=\"n\">" + translate("col.files") + "</th></tr>";
  for (const ReportTypeRow& t : d.types)
    o += "<tr><td><span class=\"sw\" style=\"background:" + std::string(colour(t.cat)) +
         "\"></span>" + translate(category_key(t.cat)) + "</td><td class=\"n\">" +
         size_text(t.size) + "</td><td class=\"n\">" +
         decimal_text(static_cast<double>(t.size) * 100.0 / tsum) + "%</td><td class=\"n\">" +
         grouped_integer(t.files) + "</td></tr>";
  o += "</table></section>";

  o += "<section><h2>" + translate("rep.reclaimH") + "</h2><p>" +
       translate("rep.reclaimP", {{"size", size_text(reclaim_total)}}) + "</p>";
  // Without rows the total above is 0 and a sentence takes the table's place.
  if (!d.reclaim.empty()) {
    o += "<table><tr><th>" + translate("rep.item") + "</th><th>" + translate("col.verdict") +
         "</th><th class=\"n\">" + translate("rep.items") + "</th><th class=\"n\">" +
         translate("col.size") + "</th></tr>";
    for (const ReclaimRow& r : d.reclaim)
      o += "<tr><td>" + html_escape(r.title) + "</td><td><span class=\"pill " +
           (r.risk == 0 ? "safe" : "review") + "\">" + translate(risk_key(r.risk)) +
           "</span></td><td class=\"n\">" + grouped_integer(r.count) + "</td><td class=\"n\">" +
           size_text(r.size) + "</td></tr>";
    o += "</table>";
  } else {
    o += "<p>" + translate("rep.noReclaim") + "</p>";
  }
  o += "</section>";

  o += "<section><h2>" +
       html_escape(translate("rep.tableTitle", {{"title", shown_name(table.title)},
                                                {"count", grouped_integer(row_count(table))}})) +
       "</h2><table><tr>";
  // Every column other than text is right-aligned, matching the cells append_cell writes.
  for (const Column& c : table.columns)
    o += std::string("<th") + (c.kind != ColumnKind::Text ? " class=\"n\"" : "") + ">" +
         html_escape(c.name) + "</th>";
  o += "</tr>";
  // Covers both the stored rows and those made from nodes. A made row is gone after the call, so
  // its cells are turned into page text at once.
  for_each_row(table, [&](const std::vector<Cell>& row) {
    o += "<tr>";
    // A row may differ in length from the header: extra cells are dropped and missing ones are
    // simply not written.
    const size_t n = std::min(row.size(), table.columns.size());
    for (size_t i = 0; i < n; ++i) append_cell(o, table.columns[i], row[i]);
    o += "</tr>";
  });
  o += "</table></section>";

  // Shows the time stored with the figures, not the moment the page is built.
  o += "<footer>" +
       html_escape(translate("rep.footer", {{"app", d.app}, {"when", time_text(d.now)}})) +
       "</footer></main></body></html>\n";
  return o;
}

}  // namespace kv
