// Rules and explanation entries against a home made by the real tools: the caches, projects and
// packages they write are where the rules expect them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/advice/explain.h"
#include "core/advice/matcher.h"
#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/scan/walk.h"
#include "support/temp_env.h"
#include "unit/scan/scan_fixture.h"

namespace {

namespace fs = std::filesystem;
using scantest::mkdirs;
using scantest::run_capture;
using scantest::run_ok;
using scantest::write_file;

const char* kPython = "/usr/bin/python3";

// Walks a real folder with the scanner and returns a copy of the tree, so the result stays valid
// after the scan state is gone.
kv::Tree scanned(const std::string& root) {
  auto st = kv::new_scan_state(root);
  EXPECT_TRUE(st) << (st ? "" : st.error());
  kv::walk_tree(*st, {});
  return (*st)->tree;
}

// The same tree with its root named "/", so that anchored patterns meet the fixture's system
// part as they meet the real one.
kv::Tree rerooted(kv::Tree t) {
  // The new name is appended, so the offsets of the other nodes stay right; the old root name
  // simply remains in the buffer. With 500 bytes of names the slash lands at offset 500.
  const auto off = static_cast<uint32_t>(t.names.size());
  t.names += "/";
  t.nodes[0].name_offset = off;
  // The name length shares this field with the flags. Only its bits are cleared and set to 1, the
  // length of "/", and the other flags are kept.
  t.nodes[0].flags = static_cast<uint16_t>((t.nodes[0].flags & ~kv::kNameLenMask) | 1);
  return t;
}

void write_png(const std::string& path) {
  // A 1x1 grey picture, enough for the thumbnailer to read.
  auto crc_chunk = [](std::string& out, const char* type, const std::string& data) {
    uint32_t n = static_cast<uint32_t>(data.size());
    // Lengths and checksums go out highest byte first: 13 becomes 0, 0, 0, 13.
    for (int i = 3; i >= 0; --i) out += static_cast<char>((n >> (i * 8)) & 0xFF);
    // The checksum covers the type and the data but not the length, so these two are joined before
    // it is computed.
    std::string td = std::string(type, 4) + data;
    out += td;
    uint32_t c = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size())));
    for (int i = 3; i >= 0; --i) out += static_cast<char>((c >> (i * 8)) & 0xFF);
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  // The explicit count of 13 is needed because the literal contains zero bytes, at the first of
  // which a plain conversion would stop. It holds width 1, height 1, depth 8 and four zeros.
  crc_chunk(png, "IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  // One row of the picture: filter byte 0, then a single grey value of 0x80.
  const std::string raw("\0\x80", 2);
  // Starts as the upper bound for 2 bytes of input; compress replaces it with the real length, and
  // the buffer is then shortened to that.
  uLongf len = compressBound(2);
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), 2);
  z.resize(len);
  crc_chunk(png, "IDAT", z);
  crc_chunk(png, "IEND", "");
  std::ofstream(path, std::ios::binary) << png;
}

using Rows = std::set<std::pair<std::string, std::string>>;

// Runs the rules with the current time as reference, because some of them depend on a file's age.
// The result is a set of rule id and full path, so the order of groups does not matter. A group
// refers to its rule by index, so the ids must be read from the same rule set that was matched.
Rows match_rows(const kv::Tree& t, const kv::RuleSet& rules) {
  auto groups = kv::match_rules(t, 0, rules, static_cast<uint64_t>(time(nullptr)), {});
  EXPECT_TRUE(groups);
  Rows out;
  for (const auto& g : *groups)
    for (kv::NodeId id : g.ids) out.emplace(rules.rules[g.rule].id, kv::full_path(t, id));
  return out;
}

// Like a match row, but for one path: the plain id of an entry, or a rule id with "rule." in
// front. The default value means that nothing explains the path.
struct Explained {
  std::string id;
  std::string matched;
  bool inside = false;
  bool operator==(const Explained&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Explained& e) {
  return o << e.id << " " << e.matched << " " << e.inside;
}

Explained explained(const kv::Tree& t, const std::string& path) {
  const auto& entries = kv::builtin_explain_entries("linux");
  const auto& rules = kv::builtin_rules("linux");
  auto id = kv::find_by_path(t, path);
  // A missing node becomes a visible value, which cannot equal an expected one and names the path
  // in the failure.
  if (!id) return Explained{"no node " + path, "", false};
  auto x = kv::explain_node(t, *id, entries, rules);
  if (!x) return {};
  std::string which = "?";
  for (const auto& e : entries.entries)
    if (kv::translate("explain." + e.id + ".title") == x->title) which = e.id;
  // Rules are consulted only while no entry has been found, so an entry wins if both carry the
  // same title.
  for (const auto& r : rules.rules)
    if (which == "?" && kv::translate("rule." + r.id + ".title") == x->title)
      which = "rule." + r.id;
  return Explained{which, x->matched, x->inside};
}

// Gives each test its own temporary environment and home folder, in which the real tools then
// write their files.
class MadeByTools : public testing::Test {
 protected:
  void SetUp() override {
    kv::set_current_language(kv::Language::En);
    // The tools' own default places: the rules name ~/.cache, not a relocated cache.
    env_.unset("XDG_CACHE_HOME");
    home_ = fs::path(env_.root()) / "home";
  }
  // An empty argument gives the home folder with a separator at the end.
  std::string h(const std::string& rel) const { return (home_ / rel).string(); }
  std::string temp(const std::string& rel) const { return env_.root() + "/tmp/" + rel; }

  kvtest::TempEnv env_;
  fs::path home_;
};

TEST_F(MadeByTools, HomeRulesAndEntries) {
  // npm: a packed local package added to the cache and installed into a project.
  mkdirs(h("src/tiny"));
  std::ofstream(h("src/tiny/package.json")) << R"({"name":"tiny","version":"1.0.0"})";
  std::ofstream(h("src/tiny/index.js")) << "module.exports = 1;\n";
  // npm names the packed file after the package and its version, hence tiny-1.0.0.tgz below.
  ASSERT_TRUE(run_ok({"npm", "pack", h("src/tiny"), "--pack-destination", h("src"), "--silent"}));
  const std::string tgz = h("src/tiny-1.0.0.tgz");
  ASSERT_TRUE(fs::exists(tgz));
  ASSERT_TRUE(run_ok({"npm", "cache", "add", tgz, "--offline", "--silent"}));
  mkdirs(h("web"));
  // The package is a local file without dependencies, so the install can succeed offline.
  ASSERT_TRUE(run_ok({"npm", "install", "--prefix", h("web"), tgz, "--offline", "--no-audit",
                      "--no-fund", "--silent"}));
  // Stops here if npm wrote no lock file, instead of failing later as a missing row.
  ASSERT_TRUE(fs::exists(h("web/package-lock.json")));
  // pip: the folder pip itself names as its cache.
  std::string pip_cache = run_capture({kPython, "-m", "pip", "cache", "dir"});
  while (!pip_cache.empty() && (pip_cache.back() == '\n' || pip_cache.back() == '\r'))
    pip_cache.pop_back();
  // Confirms that pip uses the default place before files are put there by hand. pip downloads
  // nothing in this test, so the cache content is written directly.
  ASSERT_EQ(pip_cache, h(".cache/pip"));
  mkdirs(pip_cache + "/http-v2");
  write_file(pip_cache + "/http-v2/blob", 100);
  // Python: a virtual environment and compiled bytecode of a project.
  ASSERT_TRUE(run_ok({kPython, "-m", "venv", "--without-pip", h("py/.venv")}));
  std::ofstream(h("py/app.py")) << "print(1)\n";
  ASSERT_TRUE(run_ok({kPython, "-m", "compileall", "-q", h("py/app.py")}));
  ASSERT_TRUE(fs::exists(h("py/__pycache__")));
  // git: a repository with one object.
  ASSERT_TRUE(run_ok({"git", "init", "-q", h("repo")}));
  std::ofstream(h("repo/a.txt")) << "a\n";
  // Adding the file already stores an object in .git, so no commit, and no user name or address
  // for one, is needed.
  ASSERT_TRUE(run_ok({"git", "-C", h("repo"), "add", "a.txt"}));
  // A thumbnail where the desktop's thumbnailers put them.
  write_png(h("pic.png"));
  mkdirs(h(".cache/thumbnails/normal"));
  // The desktop tool is optional: without it the picture written above serves as the thumbnail,
  // and the expected rows stay the same.
  if (run_ok({"which", "gdk-pixbuf-thumbnailer"}))
    ASSERT_TRUE(run_ok({"gdk-pixbuf-thumbnailer", "-s", "128", h("pic.png"),
                        h(".cache/thumbnails/normal/0123.png")}));
  else
    write_png(h(".cache/thumbnails/normal/0123.png"));
  // A package downloaded long ago, an old and a fresh temporary file, a large log.
  mkdirs(h("pkg/DEBIAN"));
  std::ofstream(h("pkg/DEBIAN/control"))
      << "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@e>\nDescription: t\n";
  mkdirs(h("Downloads"));
  ASSERT_TRUE(run_ok({"dpkg-deb", "--build", "-Zgzip", h("pkg"), h("Downloads/tiny.deb")}));
  // A package just built would be new, so its time is set back to make it count as an old
  // installer.
  ASSERT_TRUE(run_ok({"touch", "-d", "40 days ago", h("Downloads/tiny.deb")}));
  write_file(temp("old.txt"), 10);
  ASSERT_TRUE(run_ok({"touch", "-d", "10 days ago", temp("old.txt")}));
  // The fresh file and the small log are counterexamples. Neither is in the expected rows, so a
  // rule that ignored age or size would show up as unexpected.
  write_file(temp("new.txt"), 10);
  mkdirs(h("logs"));
  // 2 << 20 is 2097152 bytes, or 2 MiB.
  write_file(h("logs/big.log"), 2 << 20);
  write_file(h("logs/small.log"), 100);

  // Scans the whole environment and not just the home, since the temporary files lie beside it.
  kv::Tree t = scanned(env_.root());
  Rows got = match_rows(t, kv::builtin_rules("linux"));
  // The rule with the id windows-temp is also the one expected for a stale temporary file on
  // Linux.
  const Rows want = {
      {"node-modules", h("web/node_modules")},
      {"dev-global-caches", h(".npm/_cacache")},
      {"dev-global-caches", h(".cache/pip")},
      {"python-venv", h("py/.venv")},
      {"pycache", h("py/__pycache__")},
      {"git-history", h("repo/.git")},
      {"thumbnail-cache", h(".cache/thumbnails")},
      {"old-installers", h("Downloads/tiny.deb")},
      {"windows-temp", temp("old.txt")},
      {"logs", h("logs/big.log")},
  };
  // Checked in both directions, so a failure names the exact row that is missing or too many.
  for (const auto& w : want) EXPECT_TRUE(got.count(w)) << "missing " << w.first << " " << w.second;
  for (const auto& g : got)
    EXPECT_TRUE(want.count(g)) << "unexpected " << g.first << " " << g.second;

  struct Case {
    std::string path;
    Explained want;
  };
  // The package in Downloads is matched by the old-installers rule above, but its explanation
  // comes from the entry for the folder. A tracked file in the repository is explained by neither.
  const Case cases[] = {
      {h("web/node_modules/tiny/index.js"), {"rule.node-modules", h("web/node_modules"), true}},
      {h(".cache/pip/http-v2/blob"), {"rule.dev-global-caches", h(".cache/pip"), true}},
      {h(".cache"), {"user-cache", h(".cache"), false}},
      {h(".cache/thumbnails/normal"), {"rule.thumbnail-cache", h(".cache/thumbnails"), true}},
      {h("py/.venv"), {"rule.python-venv", h("py/.venv"), false}},
      {h("Downloads/tiny.deb"), {"downloads", h("Downloads"), true}},
      {h("repo/a.txt"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(explained(t, c.path), c.want) << c.path;
}

TEST_F(MadeByTools, AnchoredPatternsOnTheSystemPartRerootedAtTheRoot) {
  const std::string sys = env_.root() + "/sys";
  mkdirs(sys + "/pkg/DEBIAN");
  std::ofstream(sys + "/pkg/DEBIAN/control")
      << "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@e>\nDescription: t\n";
  mkdirs(sys + "/var/cache/apt/archives");
  ASSERT_TRUE(run_ok({"dpkg-deb", "--build", "-Zgzip", sys + "/pkg",
                      sys + "/var/cache/apt/archives/tiny_1.0_all.deb"}));
  // The build folder served only to make the package and must not be part of the scanned tree.
  fs::remove_all(sys + "/pkg");
  mkdirs(sys + "/var/crash");
  write_file(sys + "/var/crash/_usr_bin_x.0.crash", 50);
  mkdirs(sys + "/var/lib/systemd/coredump");
  write_file(sys + "/var/lib/systemd/coredump/core.x.1000", 70);
  // A fresh, empty folder in the temporary place, which must not be reported.
  mkdirs(sys + "/var/tmp/keep");
  write_file(sys + "/var/tmp/stale.bin", 30);
  ASSERT_TRUE(run_ok({"touch", "-d", "30 days ago", sys + "/var/tmp/stale.bin"}));
  mkdirs(sys + "/var/tmp/.X11-unix");
  // Set back after the folder is made. It is as old as stale.bin, yet it is missing from the
  // expected rows: age alone is not enough.
  ASSERT_TRUE(run_ok({"touch", "-d", "30 days ago", sys + "/var/tmp/.X11-unix"}));
  mkdirs(sys + "/usr/bin");
  write_file(sys + "/usr/bin/tool", 5);
  // The same names below another folder are not the system's.
  mkdirs(sys + "/backup/var/crash");
  write_file(sys + "/backup/var/crash/old.crash", 9);

  kv::Tree t = rerooted(scanned(sys));
  // Crash data is reported as the folder, not file by file, and the rows must match exactly.
  // Neither the copy below /backup nor the cached package may appear.
  EXPECT_EQ(match_rows(t, kv::builtin_rules("linux")),
            (Rows{{"crash-dumps", "/var/crash"},
                  {"crash-dumps", "/var/lib/systemd/coredump"},
                  {"windows-temp", "/var/tmp/stale.bin"}}));
  struct Case {
    std::string path;
    Explained want;
  };
  const Case cases[] = {
      {"/var/cache/apt/archives/tiny_1.0_all.deb",
       {"apt-archives", "/var/cache/apt/archives", true}},
      {"/var/crash/_usr_bin_x.0.crash", {"rule.crash-dumps", "/var/crash", true}},
      {"/var/lib/systemd", {"var-lib", "/var/lib", true}},
      {"/usr/bin/tool", {"linux-usr", "/usr", true}},
      {"/backup/var/crash/old.crash", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(explained(t, c.path), c.want) << c.path;
}

// A cache folder moved with XDG_CACHE_HOME is found where pip then puts its cache.
TEST_F(MadeByTools, CachesBelowAMovedCacheFolder) {
  // Undoes the unset of SetUp for this test. It has to come before pip runs, which takes its
  // folder from the variable.
  env_.set("XDG_CACHE_HOME", env_.root() + "/cache");
  std::string pip_cache = run_capture({kPython, "-m", "pip", "cache", "dir"});
  while (!pip_cache.empty() && pip_cache.back() == '\n') pip_cache.pop_back();
  ASSERT_EQ(pip_cache, env_.root() + "/cache/pip");
  mkdirs(pip_cache + "/http-v2");
  write_file(pip_cache + "/http-v2/blob", 100);
  kv::Tree t = scanned(env_.root());
  // The only row expected from the whole environment is the moved cache.
  EXPECT_EQ(match_rows(t, kv::builtin_rules("linux")), (Rows{{"dev-global-caches", pip_cache}}));
}

// The user's own folder names, as the desktop records them, count like the built-in ones.
TEST_F(MadeByTools, TheUsersOwnDownloadFolderName) {
  // $HOME is written literally, as C++ does not expand it; whoever reads the file has to resolve
  // it.
  std::ofstream(env_.root() + "/config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  mkdirs(h("Téléchargements"));
  write_file(h("Téléchargements/tool.run"), 10);
  ASSERT_TRUE(run_ok({"touch", "-d", "40 days ago", h("Téléchargements/tool.run")}));
  // The root is given with a separator at its end, and the expected paths below show that it is
  // not doubled.
  kv::Tree t = scanned(h(""));
  EXPECT_EQ(match_rows(t, kv::builtin_rules("linux")),
            (Rows{{"old-installers", h("Téléchargements/tool.run")}}));
  // The entry for downloads must accept the recorded name as well, not only the rule.
  EXPECT_EQ(explained(t, h("Téléchargements/tool.run")),
            (Explained{"downloads", h("Téléchargements"), true}));
}

}  // namespace
