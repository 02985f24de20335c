#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/advice/zones.h"
#include "core/index/mutate.h"
#include "core/index/tree_ops.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

// The node at a "/"-separated path below the root, found by exact names.
NodeId node_at(const Tree& t, std::string_view rel) {
  NodeId cur = 0;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view piece = rel.substr(pos, end - pos);
    const Node& n = t.node(cur);
    NodeId next = kNoNode;
    for (uint32_t j = 0; j < n.child_count; ++j)
      if (t.name_bytes(n.first_child + j) == piece) next = n.first_child + j;
    if (next == kNoNode) ADD_FAILURE() << "no node " << rel;
    cur = next;
    pos = end + 1;
  }
  return cur;
}

struct ZoneCase {
  const char* root;
  const char* path;  // the node looked at, relative to the root ("" for the root)
  Zone want;
  const char* extra = nullptr;  // one more file or folder beside the path, to set up siblings
};

void check_cases(const std::vector<ZoneCase>& cases, const PathStyle& style) {
  for (const ZoneCase& c : cases) {
    kvtest::TreeBuilder b(c.root);
    // The last piece is a folder unless it names a file (has a dot and no trailing "/").
    std::string p = c.path;
    if (!p.empty()) {
      if (p.back() == '/') {
        p.pop_back();
        b.file(p, 5);
      } else {
        b.dir(p);
        b.file(p + "/inner.bin", 3);
      }
    }
    if (c.extra) {
      std::string e = c.extra;
      if (e.back() == '/') {
        b.dir(e.substr(0, e.size() - 1));
      } else {
        b.file(e, 1);
      }
    }
    Tree t = b.build();
    const std::vector<uint8_t> z = zones_of_subtree(t, 0, style);
    ASSERT_EQ(z.size(), t.node_count());
    const NodeId id = node_at(t, p);
    EXPECT_EQ(z[id], static_cast<uint8_t>(c.want)) << c.root << " | " << c.path;
    // A zone covers everything inside its folder.
    if (!p.empty() && t.node(id).is_dir()) {
      EXPECT_EQ(z[node_at(t, p + "/inner.bin")], static_cast<uint8_t>(c.want)) << c.path;
    }
  }
}

TEST(Zones, LinuxPathsByKind) {
  check_cases(
      {
          // system and programs
          {"/", "usr", Zone::Program},
          {"/", "opt/app/bin", Zone::Program},
          {"/", "etc", Zone::Program},
          {"/", "var/lib/dpkg", Zone::Program},
          {"/", "var/log", Zone::None},
          {"/", "home/ann/.local/share/flatpak", Zone::Program},
          {"/usr/share", "doc", Zone::Program},  // from the root path's own parts
          {"/home", "ann/usr", Zone::None},      // "usr" counts only right below "/"
          {"/", "home/ann/ProgramData/Package Cache", Zone::Program},
          // caches and package stores
          {"/home", "ann/.cache/pip", Zone::Dev},
          {"/home", "ann/.cache/go-build", Zone::Dev},
          {"/home", "ann/.npm", Zone::Dev},
          {"/home", "ann/.local/share/pnpm", Zone::Dev},
          {"/home", "ann/go/pkg/mod", Zone::Dev},
          {"/home", "ann/work/pkg/mod", Zone::None},
          {"/home", "ann/.cargo", Zone::Dev},
          {"/home", "ann/app/NODE_MODULES", Zone::Dev},
          {"/home", "ann/app/Node_Modules/x/.git", Zone::Dev},  // the outer zone wins
          {"/home", "ann/rust/target", Zone::Dev, "ann/rust/Cargo.toml"},
          {"/home", "ann/rust/target", Zone::None},
          {"/home", "ann/game/Library", Zone::None, "ann/game/Assets/"},  // needs both siblings
          {"/home", "ann/.cache/thumbnails", Zone::None},
          // version history
          {"/home", "ann/app/.git", Zone::Git},
          {"/home", "ann/app/.git/objects/pack.idx/", Zone::Git},
          // user data and everything else
          {"/home", "ann/Photos/trip.jpg/", Zone::None},
          {"/home", "ann/cache", Zone::None},
          {"/srv/data/target", "", Zone::None},  // no sibling facts for the root path
      },
      kPosixStyle);
}

TEST(Zones, WindowsPathsByKind) {
  check_cases(
      {
          {"C:\\", "Windows", Zone::Program},
          {"C:\\", "Program Files", Zone::Program},
          {"C:\\", "Program Files (x86)/App", Zone::Program},
          {"C:\\", "Users/Ann/Windows", Zone::None},
          {"C:\\", "ProgramData/Package Cache", Zone::Program},
          {"C:\\", "Other/Package Cache", Zone::None},
          {"C:\\Program Files\\App", "sub", Zone::Program},
          {"C:\\", "Users/Ann/AppData/Local/pnpm", Zone::Dev},
          {"C:\\", "Users/Ann/AppData/Roaming/npm-cache", Zone::Dev},
          {"C:\\", "Users/Ann/pnpm", Zone::None},
          {"C:\\", "Users/Ann/AppData/Local/pip/cache", Zone::Dev},
          {"C:\\", "Users/Ann/.cache/pip", Zone::None},  // the Linux layout
          {"D:\\Work\\App", "node_modules", Zone::Dev},
          {"D:\\Work\\App", ".git", Zone::Git},
          {"D:\\", "Game/obj", Zone::None, "Game/ProjectSettings/"},
          {"D:\\", "Docs/report.docx/", Zone::None},
          {"C:\\", "usr", Zone::None},  // the Linux system folders mean nothing here
      },
      kWindowsStyle);
}

TEST(Zones, SiblingRulesNeedEverySibling) {
  // One builder per layout: Unity's folders need both Assets and ProjectSettings.
  Tree both = kvtest::TreeBuilder("/p")
                  .dir("g/Assets")
                  .dir("g/ProjectSettings")
                  .dir("g/Temp")
                  .dir("g/Logs")
                  .dir("g/obj")
                  .dir("g/Library")
                  .build();
  auto z = zones_of_subtree(both, 0, kPosixStyle);
  for (const char* n : {"g/Temp", "g/Logs", "g/obj", "g/Library"})
    EXPECT_EQ(z[node_at(both, n)], 1) << n;
  EXPECT_EQ(z[node_at(both, "g/Assets")], 0);
}

TEST(Zones, StartBelowRootAndOddStarts) {
  Tree t = kvtest::TreeBuilder("/home")
               .file("ann/app/node_modules/lib/index.js", 10)
               .file("ann/app/src/main.c", 10)
               .dir("ann/app/gone/node_modules")
               .build();
  const NodeId nm = node_at(t, "ann/app/node_modules");
  const NodeId lib = node_at(t, "ann/app/node_modules/lib");
  const NodeId file = node_at(t, "ann/app/node_modules/lib/index.js");

  // A start inside a zone takes the zone from its ancestors; the ancestors stay 0.
  auto z = zones_of_subtree(t, lib, kPosixStyle);
  EXPECT_EQ(z[lib], 1);
  EXPECT_EQ(z[file], 1);
  EXPECT_EQ(z[nm], 0);
  EXPECT_EQ(z[0], 0);

  // A file as the start: only its own entry is set.
  z = zones_of_subtree(t, file, kPosixStyle);
  EXPECT_EQ(z[file], 1);
  EXPECT_EQ(std::count(z.begin(), z.end(), 0), static_cast<long>(z.size()) - 1);

  // A removed folder keeps 0 with everything below it.
  const NodeId gone = node_at(t, "ann/app/gone");
  const NodeId deep = node_at(t, "ann/app/gone/node_modules");
  Tree removed = t;
  remove_subtree(removed, gone);
  z = zones_of_subtree(removed, 0, kPosixStyle);
  EXPECT_EQ(z[gone], 0);
  EXPECT_EQ(z[deep], 0);

  // Out of range: zeros of the node count.
  z = zones_of_subtree(t, static_cast<NodeId>(t.node_count()), kPosixStyle);
  EXPECT_EQ(z, std::vector<uint8_t>(t.node_count(), 0));
}

TEST(Zones, ParentFormsAndLabels) {
  EXPECT_EQ(parent_form("c:", kWindowsStyle), "c:");
  EXPECT_EQ(parent_form("c:\\", kWindowsStyle), "c:\\");
  EXPECT_EQ(parent_form("d:\\work\\app", kWindowsStyle), "app");
  EXPECT_EQ(parent_form("/", kPosixStyle), "/");
  EXPECT_EQ(parent_form("/home/ann", kPosixStyle), "ann");
  EXPECT_EQ(zone_label_key(Zone::Dev), "zone.dev");
  EXPECT_EQ(zone_label_key(Zone::Program), "zone.program");
  EXPECT_EQ(zone_label_key(Zone::Git), "zone.git");
  EXPECT_EQ(zone_label_key(Zone::None), "");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The pass as it was, serial, for the trees below: a folder's own judgement where its parent
// was entered and had no zone, the parent's zone otherwise. The start's entry comes from the
// function under test, as the way it is found is not what these cases compare.
std::vector<uint8_t> serial_zones(const Tree& tree, NodeId start, uint8_t start_zone,
                                  const std::string& grand_of_root, const PathStyle& style) {
  std::vector<uint8_t> table(tree.node_count(), 0);
  if (start >= tree.node_count()) return table;
  table[start] = start_zone;
  std::vector<uint8_t> entered(tree.node_count(), 0);
  auto enterable = [](const Node& n) { return n.is_live() && n.is_dir() && !n.is_reparse(); };
  entered[start] = enterable(tree.node(start)) ? 1 : 0;
  for (size_t i = 0; i < tree.node_count(); ++i) {
    const Node& c = tree.nodes[i];
    const NodeId cur = c.parent;
    if (i <= start || cur == kNoNode || cur < start || !entered[cur] || !c.is_live()) continue;
    if (table[cur] != 0) {
      table[i] = table[cur];
    } else if (c.is_dir()) {
      const std::string name = lower_name(tree, static_cast<NodeId>(i));
      const std::string pform = parent_form(lower_name(tree, cur), style);
      const std::vector<std::string> sib = child_names_lower(tree, cur);
      const SiblingNames siblings = [&]() -> const std::vector<std::string>& { return sib; };
      const NodeId up = tree.node(cur).parent;
      const std::string gp = name != "mod"   ? std::string()
                             : up == kNoNode ? grand_of_root
                                             : parent_form(lower_name(tree, up), style);
      table[i] = static_cast<uint8_t>(zone_of_folder(name, pform, siblings, gp, style));
    }
    if (enterable(c)) entered[i] = 1;
  }
  return table;
}

}  // namespace

// Trees large enough to be judged in parts side by side, from the names the rules look at, with
// links, removed folders and starts below the root: the same table as the serial pass.
TEST(Zones, LargeTreesMatchTheSerialPass) {
  const char* names[] = {"node_modules",
                         ".git",
                         "target",
                         "Cargo.toml",
                         "obj",
                         "assets",
                         "ProjectSettings",
                         "temp",
                         ".cache",
                         "pip",
                         "go",
                         "pkg",
                         "mod",
                         "usr",
                         "lib",
                         "var",
                         "share",
                         "flatpak",
                         "Program Files",
                         "Windows",
                         "src",
                         "Docs",
                         "caf\xc3\xa9",
                         "\xff\xfe",
                         "__pycache__",
                         ".npm",
                         "site-packages",
                         "project.godot",
                         ".godot",
                         "a"};
  std::mt19937 rng(20261227);
  struct Root {
    const char* path;
    const char* grand;
    const PathStyle* style;
  } roots[] = {
      {"/", "", &kPosixStyle}, {"/r/go/pkg", "go", &kPosixStyle}, {"C:\\", "", &kWindowsStyle}};
  for (const Root& root : roots) {
    kvtest::TreeBuilder b(root.path);
    for (int i = 0; i < 40000; ++i) {
      std::string rel;
      const int depth = 1 + static_cast<int>(rng() % 5);
      for (int d = 0; d < depth; ++d)
        rel += std::string(d ? "/" : "") + names[rng() % std::size(names)];
      try {
        if (rng() % 7 == 0) {
          kvtest::EntryOpts o;
          o.flags = rng() % 3 == 0 ? kFlagReparse : 0;
          b.dir(rel + "/d" + std::to_string(i), o);
        } else {
          b.file(rel + "/f" + std::to_string(i), 1);
        }
      } catch (const std::logic_error&) {}
    }
    Tree t = b.build();
    ASSERT_GT(t.node_count(), size_t{1} << 16) << root.path;
    for (int k = 0; k < 40; ++k) {
      const NodeId gone = 1 + static_cast<NodeId>(rng() % (t.node_count() - 1));
      if (t.node(gone).is_live() && t.node(gone).is_dir()) remove_subtree(t, gone);
    }
    std::vector<NodeId> starts = {0};
    for (int k = 0; k < 3; ++k) starts.push_back(static_cast<NodeId>(rng() % 64));
    for (NodeId start : starts) {
      const std::vector<uint8_t> got = zones_of_subtree(t, start, *root.style);
      const std::vector<uint8_t> want = serial_zones(t, start, got[start], root.grand, *root.style);
      ASSERT_EQ(got, want) << root.path << " from " << start;
      if (start == 0) {
        EXPECT_GT(std::count_if(got.begin(), got.end(), [](uint8_t z) { return z != 0; }), 1000)
            << root.path;
      }
    }
  }
}

}  // namespace kv
