/*
 * Checks which catalogue entry or cleanup rule explains a given path, and which texts and risk
 * come with it. Most tests build a small tree in memory, look a path up in it and pass the node
 * with an entry set and a rule set to explain_node; a helper reduces the answer to a comparable
 * row. The remaining tests cover the reading of entry files and the JSON form of an explanation.
 * Rows are identified through translated titles, so the display language must be the same when a
 * node is explained and when its title is looked up.
 */
#include "core/advice/explain.h"

#include <gtest/gtest.h>

#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace {

using kvtest::TreeBuilder;

// The platform is named outright, so the Windows cases do not depend on the system that runs the
// tests.
const kv::ExplainSet& win_entries() { return kv::builtin_explain_entries("windows"); }
const kv::RuleSet& win_rules() { return kv::builtin_rules("windows"); }

// What a case compares. A default row stands for "nothing explains this path", which is why the
// tables write such a case as empty braces. inside is false when the path itself is the match and
// true when the match is a folder above it.
struct Row {
  std::string id;  // catalogue id of the title ("explain.<id>" or "rule.<id>"), "" for nothing
  std::string matched;
  bool inside = false;
  kv::Level risk = kv::Level::Review;
  bool operator==(const Row&) const = default;
};
// Lets a failed comparison print the fields of both rows.
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << r.id << " " << r.matched << " inside=" << r.inside
           << " risk=" << kv::level_name(r.risk);
}

// The title names the entry or rule: the texts are translated from "explain.<id>.title" and
// "rule.<id>.title", so the English title tells which one was found.
std::string id_of_title(const std::string& title, const kv::ExplainSet& e, const kv::RuleSet& r) {
  // Entries are searched before rules, so a title used by both would be reported as the entry.
  for (const auto& x : e.entries)
    if (kv::translate("explain." + x.id + ".title") == title) return "explain." + x.id;
  for (const auto& x : r.rules)
    if (kv::translate("rule." + x.id + ".title") == title) return "rule." + x.id;
  // The question mark keeps an unknown title from equalling an expected id, and the failure
  // message then shows the title itself.
  return "?" + title;
}

// Looks up the path, explains the node and reduces the result to a row.
Row explain(const kv::Tree& t, const std::string& path, const kv::ExplainSet& e,
            const kv::RuleSet& r) {
  // The style of the entry set decides how the path is split, so Windows and Linux paths can both
  // be used in one run.
  auto id = kv::find_by_path(t, path, e.style);
  // A path absent from the tree throws instead of giving an empty row, since a mistyped case that
  // expects nothing would otherwise pass.
  if (!id) throw std::runtime_error("no node " + path);
  auto x = kv::explain_node(t, *id, e, r);
  if (!x) return Row{};
  // The source is "rule" for catalogue entries as well as for cleanup rules; only the title tells
  // the two apart.
  EXPECT_EQ(x->source, "rule");
  return Row{id_of_title(x->title, e, r), x->matched, x->inside, x->risk};
}

// Covers the choice between several candidates. The Temp folder below WinSxS is not the
// Windows\Temp one, so WinSxS answers. The browser cache wins over the profile folder around it,
// while a node_modules folder in Program Files is explained by Program Files even though the
// project files lie beside it.
TEST(Explain, WindowsCases) {
  kv::set_current_language(kv::Language::En);
  kv::Tree t = TreeBuilder("C:\\")
                   .file("Windows/WinSxS/Temp/x.dat", 1)
                   .dir("Windows/Temp")
                   .dir("Windows/System32")
                   .file("Users/Ann/AppData/Local/Google/Chrome/User Data/Default/Cache/f_1", 1)
                   .dir("Users/Ann/Downloads")
                   .dir("Users/Ann/Descargas")
                   .dir("Users/Ann/下載")
                   .file("pagefile.sys", 10)
                   .file("Users/Ann/web/package.json", 1)
                   .file("Users/Ann/web/package-lock.json", 1)
                   .file("Users/Ann/web/node_modules/a/index.js", 1)
                   .file("Users/Ann/repo/.git/objects/ab", 1)
                   .file("Users/Ann/wsl/ext4.vhdx", 1)
                   .file("Program Files/App/node_modules/x.js", 1)
                   .file("Program Files/App/package.json", 1)
                   .file("Program Files/App/package-lock.json", 1)
                   .build();
  // A second tree, because this Windows folder lies on another drive and below another folder. It
  // is still recognised by its name, and matched gives the path where it was found.
  kv::Tree backup = TreeBuilder("D:\\").dir("Backup/Windows").build();
  const auto& e = win_entries();
  const auto& r = win_rules();
  using L = kv::Level;
  // Points at one of the two trees above, which must outlive the table.
  struct Case {
    const kv::Tree* tree;
    std::string path;
    Row want;
  };
  // Three cases share this prefix: the profile folder itself, a folder in it that has no entry of
  // its own, and the cache that has one.
  const std::string chrome = "C:\\Users\\Ann\\AppData\\Local\\Google\\Chrome\\User Data";
  const Case cases[] = {
      {&t,
       "C:\\Windows\\WinSxS\\Temp\\x.dat",
       {"explain.winsxs", "C:\\Windows\\WinSxS", true, L::Keep}},
      {&t, "C:\\Windows\\Temp", {"explain.windows-temp", "C:\\Windows\\Temp", false, L::Safe}},
      {&t, "C:\\Windows\\System32", {"explain.windows-dir", "C:\\Windows", true, L::Keep}},
      {&backup,
       "D:\\Backup\\Windows",
       {"explain.windows-dir", "D:\\Backup\\Windows", false, L::Keep}},
      {&t,
       chrome + "\\Default\\Cache",
       {"explain.browser-cache", chrome + "\\Default\\Cache", false, L::Safe}},
      {&t, chrome, {"explain.chrome-profile", chrome, false, L::Keep}},
      {&t, chrome + "\\Default", {"explain.chrome-profile", chrome, true, L::Keep}},
      {&t,
       "C:\\Users\\Ann\\Downloads",
       {"explain.downloads", "C:\\Users\\Ann\\Downloads", false, L::Review}},
      {&t,
       "C:\\Users\\Ann\\Descargas",
       {"explain.downloads", "C:\\Users\\Ann\\Descargas", false, L::Review}},
      {&t, "C:\\Users\\Ann\\下載", {"explain.downloads", "C:\\Users\\Ann\\下載", false, L::Review}},
      {&t, "C:\\pagefile.sys", {"explain.pagefile", "C:\\pagefile.sys", false, L::Keep}},
      {&t,
       "C:\\Users\\Ann\\web\\node_modules",
       {"rule.node-modules", "C:\\Users\\Ann\\web\\node_modules", false, L::Safe}},
      {&t,
       "C:\\Users\\Ann\\web\\node_modules\\a\\index.js",
       {"rule.node-modules", "C:\\Users\\Ann\\web\\node_modules", true, L::Safe}},
      {&t,
       "C:\\Users\\Ann\\repo\\.git",
       {"rule.git-history", "C:\\Users\\Ann\\repo\\.git", false, L::Keep}},
      {&t,
       "C:\\Program Files\\App\\node_modules\\x.js",
       {"explain.program-files", "C:\\Program Files", true, L::Keep}},
      {&t, "C:\\Users\\Ann\\wsl\\ext4.vhdx", {}},
  };
  // Compares id, matched path, inside and risk together, so a right title with a wrong folder
  // still fails.
  for (const Case& c : cases) EXPECT_EQ(explain(*c.tree, c.path, e, r), c.want) << c.path;
}

// The folders of a Linux home that every desktop has.
TEST(Explain, LinuxHomeFolders) {
  kv::set_current_language(kv::Language::En);
  // The root of the tree is the home folder itself, so the paths looked up are absolute while the
  // builder takes relative ones.
  kv::Tree t = TreeBuilder("/home/ann")
                   .file(".local/bin/tool", 1)
                   .file(".local/share/Steam/steamapps/common/Game/game.bin", 1)
                   .dir(".local/share/Steam/steamapps/shadercache")
                   .file(".local/share/gnome-boxes/images/fedora.qcow2", 1)
                   .file(".config/Code/Cache/data_0", 1)
                   .file(".config/Code/User/settings.json", 1)
                   .file(".config/monitors.xml", 1)
                   .file(".vscode/extensions/ms-python.python/package.json", 1)
                   .file("VirtualBox VMs/win/win.vdi", 1)
                   .dir(".var/app/org.gimp.GIMP/config")
                   .dir("snap/firefox/common")
                   .file("proj/snap/snapcraft.yaml", 1)
                   .file(".ssh/id_ed25519", 1)
                   .dir(".gnupg")
                   .file("tools/env311/pyvenv.cfg", 1)
                   .file("tools/env311/lib/python3.11/site-packages/x.py", 1)
                   .file("py/.venv/pyvenv.cfg", 1)
                   .build();
  const auto& e = kv::builtin_explain_entries("linux");
  const auto& r = kv::builtin_rules("linux");
  using L = kv::Level;
  const std::string h = "/home/ann/";
  // The deepest fitting entry is expected: .local answers for bin/tool, .local/share for the Steam
  // folder, and the library entry for a game below steamapps/common. In the same way Code/Cache
  // has its own entry, while Code/User falls back to .config. A snap folder counts directly below
  // the home but not in a project, where the expected row is empty.
  const std::pair<std::string, Row> cases[] = {
      {h + ".local", {"explain.user-local", h + ".local", false, L::Keep}},
      {h + ".local/bin/tool", {"explain.user-local", h + ".local", true, L::Keep}},
      {h + ".local/share", {"explain.user-local-share", h + ".local/share", false, L::Keep}},
      {h + ".local/share/Steam", {"explain.user-local-share", h + ".local/share", true, L::Keep}},
      {h + ".local/share/Steam/steamapps/common/Game/game.bin",
       {"explain.steam-library", h + ".local/share/Steam/steamapps/common", true, L::Review}},
      {h + ".local/share/Steam/steamapps/shadercache",
       {"explain.steam-shadercache", h + ".local/share/Steam/steamapps/shadercache", false,
        L::Safe}},
      {h + ".local/share/gnome-boxes/images/fedora.qcow2",
       {"explain.virtual-machines", h + ".local/share/gnome-boxes", true, L::Keep}},
      {h + ".config/Code/Cache/data_0",
       {"explain.vscode-cache", h + ".config/Code/Cache", true, L::Safe}},
      {h + ".config/Code/User/settings.json",
       {"explain.user-config", h + ".config", true, L::Keep}},
      {h + ".config", {"explain.user-config", h + ".config", false, L::Keep}},
      {h + ".vscode/extensions/ms-python.python",
       {"explain.vscode-extensions", h + ".vscode/extensions", true, L::Keep}},
      {h + "VirtualBox VMs/win/win.vdi",
       {"explain.virtual-machines", h + "VirtualBox VMs", true, L::Keep}},
      {h + ".var/app/org.gimp.GIMP/config",
       {"explain.flatpak-apps", h + ".var/app", true, L::Keep}},
      {h + "snap/firefox/common", {"explain.user-snap", h + "snap", true, L::Keep}},
      {h + "proj/snap/snapcraft.yaml", {}},
      {h + ".ssh/id_ed25519", {"explain.ssh-keys", h + ".ssh", true, L::Keep}},
      {h + ".gnupg", {"explain.gnupg-keys", h + ".gnupg", false, L::Keep}},
      // A Python environment by what it holds, whatever its name; the rule's names tell more.
      {h + "tools/env311", {"explain.python-env", h + "tools/env311", false, L::Review}},
      {h + "tools/env311/lib/python3.11/site-packages/x.py",
       {"explain.python-env", h + "tools/env311", true, L::Review}},
      {h + "py/.venv", {"rule.python-venv", h + "py/.venv", false, L::Review}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(explain(t, path, e, r), want) << path;
}

// Follows the texts of a rule rather than its match: the advice on deleting depends on the risk
// and on no_delete, and the evidence on the rule's own id.
TEST(Explain, RuleTextsFollowRiskAndNoDelete) {
  kv::set_current_language(kv::Language::En);
  // This project has a yarn.lock where the cases above have a package-lock.json, and its
  // node_modules must be recognised all the same.
  kv::Tree t = TreeBuilder("C:\\")
                   .file("p/package.json", 1)
                   .file("p/yarn.lock", 1)
                   .dir("p/node_modules")
                   .file("r/.git/objects/x", 1)
                   .build();
  const auto& e = win_entries();
  // The lookup result is used unchecked, so the path must be one that the tree above contains.
  auto nm =
      kv::explain_node(t, *kv::find_by_path(t, "C:\\p\\node_modules", e.style), e, win_rules());
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->del, kv::translate("explain.cleanup.safe.delete"));
  EXPECT_EQ(nm->after, kv::translate("explain.cleanup.safe.after"));
  EXPECT_EQ(nm->evidence, kv::translate("rule.node-modules.evidence"));
  auto git = kv::explain_node(t, *kv::find_by_path(t, "C:\\r\\.git", e.style), e, win_rules());
  ASSERT_TRUE(git);
  // The history rule, shown with level Keep in the Windows cases, takes the "risky" wording here.
  EXPECT_EQ(git->del, kv::translate("explain.cleanup.risky.delete"));
  // A folder rule with no_delete: a rule set with one such rule.
  auto set = kv::load_cleanup_rules(
      "[[rule]]\nid = \"virtual-disks\"\nkind = \"dir\"\nrisk = \"risky\"\nnames = [\"vm\"]\n"
      "no_delete = true\n",
      kv::kWindowsStyle);
  ASSERT_TRUE(set);
  // Holds just the one rule loaded above, so no built-in rule can answer in its place.
  kv::RuleSet rs{*set, kv::kWindowsStyle};
  kv::Tree vm = TreeBuilder("C:\\").dir("vm").build();
  // Node 0 is the root, so node 1 is the vm folder, the only other node. The entry set is empty,
  // which leaves the rule as the only possible source.
  auto x = kv::explain_node(vm, 1, kv::ExplainSet{{}, kv::kWindowsStyle}, rs);
  ASSERT_TRUE(x);
  // The rule is risky too, so this shows that no_delete takes precedence over the wording for the
  // risk.
  EXPECT_EQ(x->del, kv::translate("explain.cleanup.no-delete"));
  EXPECT_EQ(x->evidence, "");
  // Texts follow the display language of each call.
  kv::set_current_language(kv::Language::Es);
  auto es =
      kv::explain_node(t, *kv::find_by_path(t, "C:\\p\\node_modules", e.style), e, win_rules());
  // nm still holds the English strings from its own call; only the new result is in Spanish.
  EXPECT_NE(es->title, nm->title);
  // Put back so that code running later in the process does not inherit Spanish.
  kv::set_current_language(kv::Language::En);
}

// A scan rooted at a folder the entries name by its last component explains its root.
TEST(Explain, AScanRootIsNamedByItsLastComponent) {
  // The root node carries the whole path as its name, and the file becomes node 1. An entry known
  // by the name Downloads must therefore look at the last part of that name.
  kv::Tree t = TreeBuilder("C:\\Users\\Ann\\Downloads").file("a.zip", 1).build();
  auto x = kv::explain_node(t, 0, win_entries(), win_rules());
  ASSERT_TRUE(x);
  // The full root path is reported, not just the part that matched.
  EXPECT_EQ(x->matched, "C:\\Users\\Ann\\Downloads");
  EXPECT_FALSE(x->inside);
  auto file = kv::explain_node(t, 1, win_entries(), win_rules());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->inside);
  // The same with the other separator and the Linux catalogue.
  kv::Tree lin = TreeBuilder("/home/ann/Downloads").file("a.zip", 1).build();
  auto l =
      kv::explain_node(lin, 0, kv::builtin_explain_entries("linux"), kv::builtin_rules("linux"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->matched, "/home/ann/Downloads");
}

// An unknown key is let through, but a repeated key, a missing id, an unknown risk word and a file
// without entries are refused. A children list can stand in for names or paths. "risky" is a word
// of the cleanup rules and not accepted in an entry.
TEST(Explain, EntryFileReadingIsStrict) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {"[[entry]]\nid = \"a\"\nrisk = \"keep\"\nnames = [\"x\"]\nother = 1\n", ""},
      {"[[entry]]\nid = \"a\"\nrisk = \"keep\"\n", "a: needs names or paths"},
      {"[[entry]]\nid = \"a\"\nrisk = \"keep\"\nchildren = [\"pyvenv.cfg\"]\n", ""},
      {"[[entry]]\nid = \"a\"\nrisk = \"risky\"\nnames = [\"x\"]\n", "risk"},
      {"[[entry]]\nid = \"a\"\nrisk = \"keep\"\nnames = [\"x\"]\nnames = [\"y\"]\n", "names"},
      {"[[entry]]\nrisk = \"keep\"\nnames = [\"x\"]\n", "id"},
      {"x = 1\n", "entry"},
  };
  for (const Case& c : cases) {
    auto r = kv::load_explain_entries(c.text);
    // An empty expected error marks a text that must load.
    if (!*c.error) {
      EXPECT_TRUE(r) << c.text << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      // Looks for a part of the message only, so the rest of the wording may change.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // Pins the size of the Windows catalogue: adding or removing an entry means changing this
  // number.
  EXPECT_EQ(kv::builtin_explain_entries("windows").entries.size(), 33u);
}

TEST(Explain, JsonFormRoundTripsAndReadsStrictly) {
  // The values follow the order of the members, which is also the order of the keys in the text
  // below.
  kv::Explanation x{"rule", "T", "P", "D", "A", kv::Level::Keep, "C:\\x", true, "E"};
  const std::string text = kv::dump_compact(kv::explanation_to_json(x));
  // Fixes the key order, the compact spacing and the lower-case risk word. The doubled backslash
  // belongs to the JSON text, since the literal is raw, and stands for a single one in the value.
  EXPECT_EQ(text,
            R"({"source":"rule","title":"T","purpose":"P","delete":"D","after":"A","risk":"keep",)"
            R"("matched":"C:\\x","inside":true,"evidence":"E"})");
  EXPECT_EQ(*kv::explanation_from_json_text(text), x);
  // Keys may come in another order, an unknown key is ignored, and evidence alone is left out and
  // becomes an empty string.
  auto no_evidence = kv::explanation_from_json_text(
      R"({"inside":false,"risk":"safe","matched":"m","after":"a","delete":"d","purpose":"p","title":"t","source":"ai","x":1})");
  ASSERT_TRUE(no_evidence);
  EXPECT_EQ(no_evidence->evidence, "");
  auto no_matched = kv::explanation_from_json_text(
      R"({"inside":false,"risk":"safe","after":"a","delete":"d","purpose":"p","title":"t","source":"ai"})");
  ASSERT_FALSE(no_matched);
  // The error must name the missing key.
  EXPECT_NE(no_matched.error().find("matched"), std::string::npos);
  // "bad" is no risk level, and the text is refused instead of falling back to a default.
  EXPECT_FALSE(kv::explanation_from_json_text(
      R"({"inside":false,"risk":"bad","matched":"m","after":"a","delete":"d","purpose":"p","title":"t","source":"ai"})"));
  // The repeated title is refused even though both values are well formed.
  EXPECT_FALSE(kv::explanation_from_json_text(
      R"({"title":"t","title":"u","inside":false,"risk":"safe","matched":"m","after":"a","delete":"d","purpose":"p","source":"ai"})"));
}

}  // namespace
