#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/advice/zones.h"
#include "core/index/mutate.h"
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
