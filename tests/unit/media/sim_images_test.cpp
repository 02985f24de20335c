/*
 * Follows pictures from the scanned tree to their hashes: candidates are picked by name, size and
 * place, hashed through a cache, and finally run through the whole job with the cache kept on
 * disk. The fixture makes a folder of eleven real files, four of which can be hashed while seven
 * must fail without disturbing the others. Most checks compare progress counters with the byte
 * sizes of those two sets, so adding a file to the folder means updating the expected counts and
 * the set of good names.
 */
#include "core/media/sim_images.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "core/media/thumbnail.h"
#include "core/scan/walk.h"
#include "support/fixture_tool.h"
#include "support/temp_env.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace kv::media {
namespace {

namespace fs = std::filesystem;

// Of the ten files three survive. The rest fall to an extension outside the list, a name with no
// dot, a size below 10, a link flag, a marked zone or a removed parent folder.
TEST(ImageCandidates, NamesSizesLinksZonesAndRemovedFolders) {
  kvtest::EntryOpts link;
  link.flags = kFlagReparse;
  Tree t = kvtest::TreeBuilder("/d")
               .file("IMG_0001.JPG", 10)
               .file("scan.tiff", 10)
               .file("photo.jpe", 10)
               .file("png", 10)
               .file(".png", 10)
               .file("small.png", 9)
               .file("link.png", 10, link)
               .file("zone/in.webp", 10)
               .file("gone/in.gif", 10)
               .file("sub/deep.Bmp", 10)
               .build();
  std::vector<uint8_t> zones(t.node_count(), 0);
  NodeId zone = 0, gone = 0;
  for (NodeId i = 0; i < t.node_count(); ++i) {
    if (t.name_bytes(i) == "zone") zone = i;
    if (t.name_bytes(i) == "gone") gone = i;
  }
  const NodeId in_zone = t.node(zone).first_child;
  // The mark goes on the file's own node, as zones holds one byte for each node of the tree.
  zones[in_zone] = 1;
  // The category sits in the top four bits of kind, hence the shift by 12. It is set on the folder
  // alone, and the file below must disappear with it.
  t.node(gone).kind = static_cast<uint16_t>(kRemovedCategory << 12);
  std::vector<std::string> names;
  for (const ImageCandidate& c : image_candidates(t, 0, 10, zones, picture_extensions()))
    names.push_back(c.path);
  // Children are pushed first to last, so the last child is taken first.
  EXPECT_EQ(names, (std::vector<std::string>{"/d/sub/deep.Bmp", "/d/.png", "/d/IMG_0001.JPG"}));
  // Node 999 lies past the end of the tree and gives an empty list.
  EXPECT_TRUE(image_candidates(t, 999, 0, zones, picture_extensions()).empty());
  EXPECT_EQ(image_candidates(t, 0, 0, zones, picture_extensions()).size(), 4u);  // small.png too
}

TEST(SimImagesLog, FiguresOfTheLine) {
  // 5 << 29 bytes is 2.5 times 2^30, so a GB here is 2^30 bytes. Milliseconds are cut, not
  // rounded: 4321.9 prints as 4321.
  EXPECT_EQ(sim_images_log_text(1234, 1200, 5ull << 29, 800, 4321.9),
            "1234 pictures, 1200 hashed, read 2.50 GB, 800 cache hits, 4321 ms");
  EXPECT_EQ(sim_images_log_text(0, 0, 0, 0, 0.4),
            "0 pictures, 0 hashed, read 0.00 GB, 0 cache hits, 0 ms");
}

// Good pictures and the kinds of input that must fail alone, made by ImageMagick.
class ImageJob : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.root() + "/tmp/pics";
    fs::create_directories(dir_);
    const std::string im = "convert";
    // Order matters: a_small.jpg is made from a.png, so that job must come after the first.
    const std::vector<std::vector<std::string>> jobs = {
        {"-size", "64x48", "-seed", "3", "plasma:fractal", dir_ + "/a.png"},
        {dir_ + "/a.png", "-resize", "32x24", dir_ + "/a_small.jpg"},
        {"-size", "400x100", "gradient:red-blue", dir_ + "/long.png"},
        {"-size", "64x48", "xc:green", "-colorspace", "CMYK", dir_ + "/cmyk.jpg"},
        {"-delay", "10", "-size", "16x16", "xc:red", "xc:blue", dir_ + "/anim.gif"},
        {"-delay", "10", "-size", "16x16", "xc:red", "xc:blue", "-define", "webp:lossless=true",
         dir_ + "/anim.webp"},
        {"-size", "16x16", "xc:red", dir_ + "/one.png"},
    };
    // A skip or a failed assertion in SetUp also keeps the test body from running, so no test sees
    // a half-made folder.
    if (!kvtest::installed(im)) GTEST_SKIP() << "ImageMagick's convert is not installed";
    for (const auto& args : jobs) {
      std::vector<std::string> argv{im};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(kvtest::fixture_error(argv), "") << "a picture could not be made";
    }
    std::string a = read(dir_ + "/a.png");
    write(dir_ + "/truncated.png", a.substr(0, a.size() / 2));
    std::string flipped = a;
    // The PNG signature and header chunk end at byte 33, so starting at 40 leaves the dimensions
    // readable and spoils what follows.
    for (size_t i = 40; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(~flipped[i]);
    write(dir_ + "/flipped.png", flipped);
    std::string huge = read(dir_ + "/one.png");
    // Width and height are big-endian words at offsets 16 and 20. Both become 30000, stored as 00
    // 00 75 30, which claims 900 million pixels in a tiny file.
    for (size_t at : {16u, 20u})
      for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>((30000u >> (24 - 8 * i)) & 0xFF);
    // The header's checksum covers its 4-byte type and 13 data bytes, 17 from offset 12, and is
    // stored at 29. Without a new one the file could be refused for a bad checksum instead of its
    // size.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
    for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    write(dir_ + "/huge.png", huge);
    // The length is given because the text holds zero bytes that would otherwise end it. The
    // literal is split after \x18 since the f of ftyp is a hex digit and would be read into the
    // escape.
    write(dir_ + "/heic.jpg", std::string("\0\0\0\x18"
                                          "ftypheic\0\0\0\0mif1heic",
                                          24));
    write(dir_ + "/text.png", "plain words, not a picture\n");
    // one.png was just raw material for huge.png; left in place it would be a twelfth candidate.
    fs::remove(dir_ + "/one.png");
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& p, const std::string& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
  }
  // A directory is listed in no fixed order, so the sort makes results comparable by position. Ids
  // are given before it and therefore do not follow the paths. The fixed mtime lets a test cause a
  // cache miss by changing it.
  std::vector<ImageCandidate> candidates() const {
    std::vector<ImageCandidate> out;
    uint32_t id = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back({e.path().string(), fs::file_size(e.path()), id++, 1000});
    std::sort(out.begin(), out.end(),
              [](const ImageCandidate& x, const ImageCandidate& y) { return x.path < y.path; });
    return out;
  }
  // Sums the sizes of the good files or of all the others; count gives 0 or 1 for a set, which is
  // what allows the comparison with a bool.
  static uint64_t bytes_of(const std::vector<ImageCandidate>& cs, bool good) {
    uint64_t s = 0;
    for (const auto& c : cs)
      if (kGood.count(fs::path(c.path).filename().string()) == good) s += c.size;
    return s;
  }

  // An animated GIF gives its first image; an animated WebP is left out.
  static inline const std::set<std::string> kGood = {"a.png", "a_small.jpg", "anim.gif",
                                                     "long.png"};
  kvtest::TempEnv env_;
  std::string dir_;
};

TEST_F(ImageJob, FailuresCountAloneAndTheCacheServesTheRest) {
  const std::vector<ImageCandidate> cs = candidates();
  ASSERT_EQ(cs.size(), 11u);
  ImageHashCache cache;
  SimProgress p1;
  const std::vector<HashedImage> first = hash_images(cs, cache, p1);
  std::vector<std::string> names;
  for (const HashedImage& h : first) names.push_back(fs::path(h.path).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "a_small.jpg", "anim.gif", "long.png"}));
  EXPECT_EQ(p1.total.load(), 11u);
  EXPECT_EQ(p1.done.load(), 11u);
  EXPECT_EQ(p1.cache_hits.load(), 0u);
  // Files that fail add their bytes as well, so the total covers all eleven.
  EXPECT_EQ(p1.read_bytes.load(), bytes_of(cs, true) + bytes_of(cs, false));
  EXPECT_EQ(cache.map.size(), 4u);
  // Only long.png, four times as wide as high, has segments; it is also the last of the four
  // results.
  EXPECT_EQ(cache.seg.size(), 1u);
  ASSERT_TRUE(first[3].segments);
  EXPECT_TRUE(images_similar(first[0], first[1], 4));

  // Second run: the good ones come from the cache, the failures are read again.
  SimProgress p2;
  const std::vector<HashedImage> second = hash_images(cs, cache, p2);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3].hash, first[3].hash);
  EXPECT_EQ(second[3].segments, first[3].segments);
  // Hits still count as done, which is why done reaches 11 while the bytes read are those of the
  // failures alone.
  EXPECT_EQ(p2.cache_hits.load(), 4u);
  EXPECT_EQ(p2.done.load(), 11u);
  EXPECT_EQ(p2.read_bytes.load(), bytes_of(cs, false));

  // A new mtime is a miss; a long picture without its segment entry is decoded again.
  std::vector<ImageCandidate> changed = cs;
  for (auto& c : changed)
    if (c.path.ends_with("/a.png")) c.mtime = 2000;
  cache.seg.clear();
  SimProgress p3;
  (void)hash_images(changed, cache, p3);
  // Two of the four hits are lost: a.png to its new mtime and long.png to the cleared segments.
  EXPECT_EQ(p3.cache_hits.load(), 2u);
  EXPECT_EQ(cache.map.at(dir_ + "/a.png").mtime, 2000u);
  EXPECT_EQ(cache.seg.size(), 1u);

  // A cancelled run hashes nothing more and counts nothing.
  SimProgress p4;
  p4.cancelled.store(true);
  // The cache could serve all four good pictures here, yet the cancel flag is heeded before it.
  EXPECT_TRUE(hash_images(cs, cache, p4).empty());
  EXPECT_EQ(p4.done.load(), 0u);
}

TEST_F(ImageJob, MutatedPicturesFailAloneThroughHashesAndThumbnails) {
  // Bodies only: the decoders' own test mutates headers, where a flipped size costs a gigabyte.
  std::mt19937 rng(27122026);
  const std::string mdir = dir_ + "/mut";
  fs::create_directories(mdir);
  std::vector<ImageCandidate> cs;
  for (const char* name : {"a.png", "a_small.jpg", "long.png", "anim.gif"}) {
    const std::string good = read(dir_ + "/" + name);
    for (int round = 0; round < 25; ++round) {
      std::string b = good;
      // Bytes before this point stay as they were: the first 600, or the first half of a smaller
      // file.
      const size_t from = std::min<size_t>(600, b.size() / 2);
      // One to six bytes are hit. The XOR value runs from 1 to 255, as 0 would change nothing.
      for (int i = 0, n = 1 + int(rng() % 6); i < n; ++i)
        b[from + rng() % (b.size() - from)] ^= static_cast<char>(1 + rng() % 255);
      // About a quarter of the copies are also cut short, but never into the protected start.
      if (rng() % 4 == 0) b.resize(from + rng() % (b.size() - from));
      const std::string p = mdir + "/" + std::to_string(round) + name;
      write(p, b);
      cs.push_back({p, b.size(), static_cast<NodeId>(cs.size()), 1});
      (void)make_thumbnail_jpeg(p, 64);
    }
  }
  ImageHashCache cache;
  SimProgress progress;
  const auto hashed = hash_images(cs, cache, progress);
  EXPECT_EQ(progress.done.load(), cs.size());
  // Each copy has its own path, so equal counts mean that no failure was cached and no success was
  // missed.
  EXPECT_EQ(cache.map.size(), hashed.size());
  EXPECT_LT(hashed.size(), cs.size());
}

TEST_F(ImageJob, ThreadWalksHashesSavesAndFinishes) {
  auto st = new_scan_state(dir_);
  ASSERT_TRUE(st.has_value());
  walk_tree(*st, {});
  const Tree& tree = (*st)->tree;
  WithTree with_tree = [&tree](const std::function<void(const Tree&)>& fn) { fn(tree); };
  const std::string cache_path = env_.root() + "/kvdata/image-hash-cache.json";

  auto none = new_sim_job<HashedImage>(1);
  // Called directly rather than on a thread, so the job is finished when it returns. An unknown
  // node still publishes a result, an empty one, and writes no cache file.
  sim_images_thread_main(none, with_tree, 9999, 0, cache_path);
  EXPECT_FALSE(none->running.load());
  ASSERT_TRUE(none->result());
  EXPECT_TRUE(none->result()->value.empty());
  EXPECT_FALSE(fs::exists(cache_path));

  auto job = new_sim_job<HashedImage>(1);
  sim_images_thread_main(job, with_tree, 0, 1, cache_path);
  EXPECT_FALSE(job->running.load());
  ASSERT_TRUE(job->result());
  EXPECT_GE(job->result()->elapsed_ms, 0.0);
  EXPECT_EQ(job->result()->value.size(), 4u);
  EXPECT_EQ(job->progress.done.load(), 11u);
  EXPECT_EQ(load_image_cache(cache_path).map.size(), 4u);

  auto again = new_sim_job<HashedImage>(1);
  sim_images_thread_main(again, with_tree, 0, 1, cache_path);
  // The new job shares nothing with the last but the file on disk. Four hits mean that the
  // segments of long.png were saved too, since without them it would be decoded again.
  EXPECT_EQ(again->progress.cache_hits.load(), 4u);
  EXPECT_EQ(again->progress.read_bytes.load(),
            job->progress.read_bytes.load() - bytes_of(candidates(), true));
}

}  // namespace
}  // namespace kv::media
