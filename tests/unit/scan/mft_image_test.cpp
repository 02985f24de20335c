// The file-table scan of real ntfs-3g images against the walk of their mounts and against
// ntfs-3g's own tools.
#include <sys/xattr.h>

#include <regex>
#include <sstream>

#include "app/after_scan.h"
#include "core/advice/hidden.h"
#include "core/frame/i18n.h"
#include "core/index/categories.h"
#include "core/index/tree_ops.h"
#include "core/os/ntfs_mft.h"
#include "core/scan/index_file.h"
#include "core/scan/mft.h"
#include "core/scan/scan_start.h"
#include "core/scan/scan_thread.h"
#include "core/scan/walk.h"
#include "unit/scan/mft_image_fixture.h"

namespace kv {
namespace {

using mfttest::Mount;

Tree walk_of(const std::string& root) {
  auto st = new_scan_state(root);
  EXPECT_TRUE(st.has_value());
  walk_tree(*st, WalkOptions{});
  return std::move((*st)->tree);
}

uint32_t ntfs_attributes(const std::string& path) {
  uint8_t v[4] = {};
  if (getxattr(path.c_str(), "system.ntfs_attrib_be", v, 4) != 4) return 0;
  return uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
}

// The tree of the file table equals the walk of the mount, path by path: names, kinds, sizes,
// counts, times and allocations (a file kept inside its record too, and a file with several
// names on the same one of them in both). Hidden and system bits come from the NTFS attributes,
// which the walk does not see.
void expect_same_as_walk(const Tree& mft, const Tree& walk, const std::string& mount) {
  const auto a = mfttest::nodes_by_path(mft), b = mfttest::nodes_by_path(walk);
  std::vector<std::string> only_mft, only_walk;
  for (const auto& [p, id] : a)
    if (!b.contains(p)) only_mft.push_back(p);
  for (const auto& [p, id] : b)
    if (!a.contains(p)) only_walk.push_back(p);
  EXPECT_TRUE(only_mft.empty()) << "only in the file table: " << only_mft.front();
  EXPECT_TRUE(only_walk.empty()) << "only in the walk: " << only_walk.front();
  for (const auto& [p, ia] : a) {
    auto it = b.find(p);
    if (it == b.end()) continue;
    const Node &x = mft.node(ia), &y = walk.node(it->second);
    SCOPED_TRACE(p);
    const uint16_t attr_bits = kFlagHidden | kFlagSystem;
    EXPECT_EQ(x.flags & ~attr_bits, y.flags & ~attr_bits & ~kFlagPending);
    EXPECT_EQ(x.size, y.size);
    EXPECT_EQ(x.files, y.files);
    EXPECT_EQ(x.dirs, y.dirs);
    EXPECT_EQ(x.mtime, y.mtime);
    if (!x.is_dir()) {
      EXPECT_EQ(x.alloc, y.alloc);
    }
    if (ia != 0) {
      const uint32_t at = ntfs_attributes(mount + p);
      EXPECT_EQ((x.flags & kFlagHidden) != 0, (at & 0x2) != 0);
      EXPECT_EQ((x.flags & kFlagSystem) != 0, (at & 0x4) != 0);
      if (!(x.flags & kFlagSystem)) {
        EXPECT_EQ(x.kind, y.kind);
      }
    }
  }
}

// Record number of every path as `ntfsls -R -i` lists them.
std::map<std::string, uint64_t> ntfsls_records(const std::string& img) {
  std::istringstream in(scantest::run_capture({"ntfsls", "-f", "-R", "-i", "-a", img}));
  std::map<std::string, uint64_t> out;
  std::string line, folder;
  const std::regex head("^(/.*):$"), row("^ *([0-9]+) +(.*)$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, head)) {
      folder = m[1] == "/" ? "" : std::string(m[1]);
    } else if (std::regex_match(line, m, row) && m[2] != "." && m[2] != "..") {
      out[folder + "/" + std::string(m[2])] = std::stoull(m[1]);
    }
  }
  return out;
}

class MftImage : public ::testing::TestWithParam<std::string> {};

TEST_P(MftImage, TreeEqualsTheWalkOfItsMountAndRecordsEqualNtfsls) {
  KV_NEED_IMAGES();
  const std::string img = mfttest::image(GetParam());
  // Before the mount: the mount's daemon holds the image's lock, which ntfsls would ask for.
  const auto listed = ntfsls_records(img);
  ASSERT_FALSE(listed.empty());
  Mount m(img);
  ASSERT_TRUE(m.ok());
  const Tree walk = walk_of(m.path());
  for (auto [readers, mib] : {std::pair{1u, 1u}, {2u, 8u}, {8u, 1u}, {8u, 8u}}) {
    SCOPED_TRACE(std::to_string(readers) + " readers, " + std::to_string(mib) + " MiB");
    std::atomic<uint64_t> last{0}, total{0};
    auto r = mft_scan(m.path(), readers, mib, [&](uint64_t d, uint64_t t) {
      uint64_t prev = last.load();
      while (d > prev && !last.compare_exchange_weak(prev, d)) {}
      total = t;
    });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(last.load(), total.load());
    EXPECT_EQ(r->bytes_read, total.load());
    expect_same_as_walk(r->tree, walk, m.path());
    ASSERT_EQ(r->tree.file_refs.size(), r->tree.nodes.size());
    EXPECT_EQ(r->tree.file_refs[0], 5u);
  }
  auto r = mft_scan(m.path(), 4, 8, nullptr);
  ASSERT_TRUE(r.has_value());
  const auto paths = mfttest::nodes_by_path(r->tree);
  size_t compared = 0;
  for (const auto& [p, rec] : listed) {
    auto it = paths.find(p);
    if (it == paths.end()) continue;  // DOS aliases, which the tree leaves out
    EXPECT_EQ(r->tree.file_refs[it->second], rec) << p;
    ++compared;
  }
  EXPECT_EQ(compared, paths.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Images, MftImage, ::testing::Values("basic.img", "frag.img"),
                         [](const auto& info) {
                           return info.param.substr(0, info.param.find('.'));
                         });

// What the basic image holds, in the shape the tree must give it.
TEST(MftImageShape, NamesLinksCachesJunctionsAndSparseFiles) {
  KV_NEED_IMAGES();
  Mount m(mfttest::image("basic.img"));
  ASSERT_TRUE(m.ok());
  auto r = mft_scan(m.path(), 2, 1, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Tree& t = r->tree;
  const auto p = mfttest::nodes_by_path(t);
  auto node = [&](const std::string& path) -> const Node& {
    auto it = p.find(path);
    EXPECT_NE(it, p.end()) << path;
    return t.node(it == p.end() ? 0 : it->second);
  };
  EXPECT_EQ(t.name_bytes(0), m.path());
  EXPECT_FALSE(p.contains("/$MFT") || p.contains("/$Extend") || p.contains("/gone1.txt") ||
               p.contains("/gone-dir"));
  EXPECT_FALSE(p.contains("/dos/LONGFI~1.TXT"));
  EXPECT_TRUE(p.contains("/dos/LongFileName.txt"));
  EXPECT_TRUE(p.contains("/emoji-😀.txt"));
  EXPECT_EQ(node("/many").files, 201u);
  EXPECT_EQ(node("/many/link-with-a-fairly-long-name-137.dat").size, 7000u);
  EXPECT_EQ(node("/links").files, 2u);
  EXPECT_EQ(node("/other/a-link.txt").size, 30000u);
  const Node& jn = node("/jn");
  EXPECT_TRUE(jn.is_dir() && jn.is_reparse());
  EXPECT_EQ(jn.child_count, 0u);
  EXPECT_EQ(node("/small.txt").alloc, 512u);  // kept in its record, counted as the mount shows it
  EXPECT_EQ(node("/sparse.bin").size, 10u << 20);
  EXPECT_EQ(node("/sparse.bin").alloc, 8192u);
  EXPECT_LT(node("/comp/text.log").alloc, 1u << 20);
  EXPECT_EQ(node("/node_modules/pkg/lib/index.js").category(), kCatDevCache);
  EXPECT_EQ(node("/rust/target/debug/x.o").category(), kCatDevCache);
  EXPECT_NE(node("/rust2/target/y.o").category(), kCatDevCache);
  EXPECT_EQ(node("/sysfile").category(), kCatSystem);
  EXPECT_TRUE(node("/hidden.txt").flags & kFlagHidden);
  EXPECT_EQ(t.node(0).mtime, node("/target/inside.txt").mtime);
}

TEST(MftImageShape, SubRootLookupPrefersTheExactNameThenFoldsCase) {
  KV_NEED_IMAGES();
  Mount m(mfttest::image("basic.img"));
  ASSERT_TRUE(m.ok());
  struct Case {
    std::string below;
    std::string child;  // a child the root must hold, or "" for a failure
  } cases[] = {{"/CaseDir", "u.txt"},
               {"/casedir", "l.txt"},
               {"/deep/A/B", "c"},
               {"/deep/a/b/c/d", "file.c"},
               {"/deep/nothing", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    auto r = mft_scan(m.path() + c.below, 2, 8, nullptr);
    if (c.child.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), translate("mft.notInMft", {{"display", m.path() + c.below}}));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->tree.node(0).child_count, 1u);
    EXPECT_EQ(r->tree.name_bytes(1), c.child);
  }
}

// The geometry and $MFT's runs as ntfsinfo reports them.
// The hidden space of an NTFS mount names the file table's size as the file system's own data.
TEST(MftImageShape, HiddenSpaceCountsTheFileTable) {
  KV_NEED_IMAGES();
  const std::string img = mfttest::image("basic.img");
  Mount m(img);
  ASSERT_TRUE(m.ok());
  auto facts = gather_hidden_facts(m.path());
  ASSERT_TRUE(facts.has_value());
  auto v = open_mft_device(img, img);
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_TRUE(facts->fs_size.has_value());
  EXPECT_EQ(*facts->fs_size, os::mft_size_of_drive(m.path()).value_or(0));
  EXPECT_GT(*facts->fs_size, 0u);
}

TEST(MftImageShape, GeometryAndRunsEqualNtfsinfo) {
  KV_NEED_IMAGES();
  for (const char* name : {"basic.img", "frag.img"}) {
    SCOPED_TRACE(name);
    const std::string img = mfttest::image(name);
    auto v = open_mft_device(img, img);
    ASSERT_TRUE(v.has_value()) << v.error();
    const std::string info = scantest::run_capture({"ntfsinfo", "-f", "-m", img});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Cluster Size: (\\d+)")));
    EXPECT_EQ(v->cluster_size, std::stoull(m[1]));
    ASSERT_TRUE(std::regex_search(info, m, std::regex("MFT Record Size: (\\d+)")));
    EXPECT_EQ(v->record_size, std::stoull(m[1]));
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Volume Size in Clusters: (\\d+)")));
    EXPECT_EQ(v->total_clusters, std::stoull(m[1]));
    // ntfsinfo -v prints every run of $DATA as "VCN LCN length" rows of hexadecimal numbers.
    const std::string rec0 = scantest::run_capture({"ntfsinfo", "-f", "-v", "-i", "0", img});
    std::vector<os::ntfs::Extent> runs;
    const std::regex row("^\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s*$");
    std::istringstream in(rec0);
    std::string line;
    bool in_data = false;
    while (std::getline(in, line)) {
      if (line.find("Dumping attribute") != std::string::npos)
        in_data = line.find("$DATA") != std::string::npos;
      if (in_data && std::regex_match(line, m, row))
        runs.push_back(
            os::ntfs::Extent{true, std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)});
    }
    ASSERT_FALSE(runs.empty()) << rec0;
    std::vector<os::ntfs::Extent> ours = v->extents;
    // ntfsinfo joins nothing, so compare run by run, with touching runs of ours merged as well.
    EXPECT_EQ(ours, runs);
    if (std::string(name) == "frag.img") {
      EXPECT_GT(ours.size(), 20u);
    }
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(MftScanMode, ChosenForAnAdministratorsWholeNtfsDriveOrWithTheOption) {
  struct Case {
    ModeFacts f;
    ScanMode want;
  } cases[] = {
      {{false, true, true, true, true, false}, ScanMode::Mft},
      {{false, true, true, false, true, false}, ScanMode::Walk},  // a folder below the drive
      {{false, true, true, false, true, true}, ScanMode::Mft},    // ... with the option
      {{false, true, true, true, false, false}, ScanMode::Walk},  // exclusion rules
      {{false, true, true, true, false, true}, ScanMode::Mft},
      {{false, false, true, true, true, true}, ScanMode::Walk},  // not root
      {{false, true, false, true, true, true}, ScanMode::Walk},  // not an NTFS mount
      {{true, true, true, true, true, true}, ScanMode::Walk},    // network
  };
  for (const Case& c : cases) EXPECT_EQ(choose_scan_mode(c.f), c.want);
}

ScanJob job_of(const PreparedScan& p, uint64_t id) {
  return ScanJob{p.state, p.options, id, p.origin.mode, p.index_folder, after_scan};
}

// The user's cancel does not stop a file-table scan, which is saved with its file references;
// a scan replaced by a newer one is not saved.
TEST(MftScanStart, CancelledScanIsSavedReplacedScanIsNot) {
  KV_NEED_IMAGES();
  scantest::ScratchEnv env;
  Mount m(mfttest::image("basic.img"));
  ASSERT_TRUE(m.ok());
  auto prep = prepare_scan(ScanRequest{m.path(), false, {}, env.data(), false});
  ASSERT_TRUE(prep.has_value()) << prep.error();
  EXPECT_EQ(prep->origin.mode, ScanMode::Mft);
  prep->state->cancel = true;
  scan_thread_main(job_of(*prep, 1));
  ASSERT_TRUE(prep->state->done.load());
  EXPECT_EQ(prep->state->tree.file_refs.size(), prep->state->tree.nodes.size());
  auto saved = load_saved_index(prep->index_folder, m.path());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->second.file_refs.size(), saved->second.nodes.size());
  EXPECT_EQ(saved->second.nodes.size(), prep->state->tree.nodes.size());

  scantest::ScratchEnv other;
  auto again = prepare_scan(ScanRequest{m.path(), false, {}, other.data(), false});
  ASSERT_TRUE(again.has_value());
  again->state->replaced = true;
  again->state->cancel = true;
  scan_thread_main(job_of(*again, 2));
  EXPECT_TRUE(again->state->done.load());
  EXPECT_FALSE(load_saved_index(again->index_folder, m.path()).has_value());

  auto sub = prepare_scan(ScanRequest{m.path() + "/deep", false, {}, env.data(), false});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->origin.mode, ScanMode::Walk);
  auto opted = prepare_scan(ScanRequest{m.path() + "/deep", false, {}, env.data(), true});
  ASSERT_TRUE(opted.has_value());
  EXPECT_EQ(opted->origin.mode, ScanMode::Mft);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A live mount's latest writes are in the scan; a table broken under the mount falls back to
// the walk.
TEST(MftScanStart, LiveMountWritesAreSeenAndABrokenTableIsWalked) {
  KV_NEED_IMAGES();
  scantest::ScratchEnv env;
  const std::string img = env.root() + "/copy.img";
  std::filesystem::copy_file(mfttest::image("basic.img"), img);
  Mount m(img);
  ASSERT_TRUE(m.ok());
  scantest::write_file(m.path() + "/fresh.bin", 123456);
  auto r = mft_scan(m.path(), 2, 8, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto p = mfttest::nodes_by_path(r->tree);
  ASSERT_TRUE(p.contains("/fresh.bin"));
  EXPECT_EQ(r->tree.node(p.at("/fresh.bin")).size, 123456u);

  auto v = open_mft_device(img, img);
  ASSERT_TRUE(v.has_value());
  const uint64_t at = v->extents.at(0).lcn * v->cluster_size;
  {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    const std::string junk(v->record_size, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto prep = prepare_scan(ScanRequest{m.path(), false, {}, env.data(), false});
  ASSERT_TRUE(prep.has_value()) << prep.error();
  ASSERT_EQ(prep->origin.mode, ScanMode::Mft);
  scan_thread_main(job_of(*prep, 3));
  ASSERT_TRUE(prep->state->done.load());
  EXPECT_TRUE(prep->state->tree.file_refs.empty());
  EXPECT_GT(prep->state->tree.nodes.size(), 100u);
}

}  // namespace
}  // namespace kv
