/*
 * Checks how image and video hash caches turn into JSON text and back. Tests fill a cache's maps
 * in memory, write them out, parse the result and compare, while handwritten JSON covers forms
 * that are accepted or refused. Parsing reports bad text by returning no value, whereas loading
 * from disk turns a missing or malformed file into an empty cache, so callers of the two see
 * failure differently.
 */
#include "core/media/hash_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_env.h"

namespace kv::media {
namespace {

TEST(ImageCache, WritesAndReadsBackFullWidthNumbers) {
  ImageHashCache c;
  const uint64_t big = (1ull << 53) + 1;  // a double would round this
  // An entry lists size, mtime, width, height and the hash pair. 4000000000 exceeds a signed
  // 32-bit integer but fits the unsigned mtime.
  c.map["/p/A.png"] = {big, 4000000000u, 640, 480, {UINT64_MAX, big}};
  c.map["/p/a.png"] = {1, 2, 3, 4, {5, 6}};  // case-distinct sibling: its own entry
  c.map["/p/long.png"] = {7, 8, 4000, 100, {9, 10}};
  // Segment hashes sit in their own map under the same path key, four pairs to a picture.
  c.seg["/p/long.png"] = {{{1, 2}, {3, 4}, {5, 6}, {UINT64_MAX, 0}}};
  const std::string text = image_cache_text(c);
  EXPECT_EQ(text.rfind("{\"map\":{", 0), 0u);
  EXPECT_NE(text.find("[9007199254740993,4000000000,640,480,[18446744073709551615,"
                      "9007199254740993]]"),
            std::string::npos);
  auto back = parse_image_cache(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->map, c.map);
  EXPECT_EQ(back->seg, c.seg);
}

TEST(ImageCache, AcceptedForms) {
  // Without "seg", the map still counts; the array form and unknown members are read.
  auto a = parse_image_cache(R"({"map":{"/x":[1,2,3,4,[5,6]]}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->map.at("/x").hash, (ImageHash{5, 6}));
  EXPECT_TRUE(a->seg.empty());
  // In the array form position replaces the names: the first object is read as the map, the second
  // as the segments.
  auto b = parse_image_cache(R"( [{"/x":[1,2,3,4,[5,6]]},{"/x":[[1,1],[2,2],[3,3],[4,4]]}] )");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->seg.at("/x")[3], (ImageHash{4, 4}));
  // The "map" nested inside the unknown member must be skipped, not taken for the top-level one.
  auto c = parse_image_cache(R"({"other":[1,{"map":0}],"map":{"/x":[1,2,3,4,[5,6]],)"
                             R"("/x":[9,2,3,4,[5,6]]}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->map.at("/x").size, 9u);  // a key given twice in a map keeps its later value
}

TEST(ImageCache, InvalidFilesGiveNothing) {
  const char* bad[] = {
      "",
      "not json",
      R"({"seg":{}})",                                         // no map
      R"({"map":{},"map":{}})",                                // member given twice
      R"({"map":{"/x":[1,2,3,[5,6]]}})",                       // four elements
      R"({"map":{"/x":[1,2,3,4,[5,6],7]}})",                   // six elements
      R"({"map":{"/x":[-1,2,3,4,[5,6]]}})",                    // negative
      R"({"map":{"/x":[1.5,2,3,4,[5,6]]}})",                   // fractional
      R"({"map":{"/x":[1,4294967296,3,4,[5,6]]}})",            // mtime beyond u32
      R"({"map":{"/x":[18446744073709551616,2,3,4,[5,6]]}})",  // size beyond u64
      R"({"map":{"/x":[1,null,3,4,[5,6]]}})",                  // null
      R"({"map":{"/x":[1,2,3,4,[5]]}})",                       // half a hash
      R"({"map":{}} x)",                                       // trailing text
      R"({"map":{},"seg":{"/x":[[1,2],[3,4],[5,6]]}})",        // three segments
      R"({"map":[]})",                                         // map not an object
      R"([{},{},{}])",                                         // too many array members
  };
  // One bad entry voids the whole text; the parser does not keep the entries that were good.
  for (const char* text : bad) EXPECT_FALSE(parse_image_cache(text)) << text;
}

TEST(VideoCache, RoundTripAndInvalidEntries) {
  VideoHashCache c;
  VideoCacheEntry e{1000, 5, 12.5, 640, 360, {}};
  for (uint64_t i = 0; i < 5; ++i) e.frames.push_back({i, 2, 3, 4, 5, 6, 7, UINT64_MAX - i});
  c.map["/v/clip.mp4"] = e;
  // 0.1 + 0.2 is 0.30000000000000004, so the exact comparison below fails if the writer shortens
  // doubles.
  c.map["/v/odd.mp4"] = {1, 1, 0.1 + 0.2, 1, 1, {}};
  auto back = parse_video_cache(video_cache_text(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->map, c.map);
  // A whole number is accepted where a fraction may stand, and so is an empty frame list.
  EXPECT_TRUE(parse_video_cache(R"({"map":{"/v":[1000,5,12,640,360,[]]}})"));
  for (const char* text : {R"({"map":{"/v":[1000,5,"12",640,360,[]]}})",
                           R"({"map":{"/v":[1000,5,12.5,640,360,[[1,2,3,4,5,6,7]]]}})",
                           R"({"map":{"/v":[1000,5,12.5,640,360]}})", R"([{},{}])"})
    EXPECT_FALSE(parse_video_cache(text)) << text;
}

TEST(HashCaches, KeysAreExactBytesAndNeverDisplayText) {
  EXPECT_EQ(cache_key("/p/IMG.PNG"), "/p/IMG.PNG");
  EXPECT_EQ(cache_key("/P/ÄB.PNG", kWindowsStyle), "/p/äb.png");
  EXPECT_FALSE(cache_key("/p/\xff.png"));
  ImageHashCache c;
  // 0xFF cannot occur in UTF-8, so this entry has no key and is left out on writing; one of two
  // survives.
  c.map["/p/\xff.png"] = {1, 2, 3, 4, {5, 6}};
  c.map["/p/ok.png"] = {1, 2, 3, 4, {5, 6}};
  auto back = parse_image_cache(image_cache_text(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->map.size(), 1u);
  // These bytes are U+FFFD. Substituting it would let different undecodable names share one key.
  EXPECT_EQ(image_cache_text(c).find("\xef\xbf\xbd"), std::string::npos);
}

TEST(HashCaches, SaveCreatesFoldersAndLoadFallsBackToEmpty) {
  kvtest::TempEnv env;
  const std::string path = env.root() + "/deep/er/image-hash-cache.json";
  EXPECT_TRUE(load_image_cache(path).map.empty());
  ImageHashCache c;
  c.map["/x"] = {1, 2, 3, 4, {5, 6}};
  ASSERT_TRUE(save_image_cache(c, path));
  EXPECT_EQ(load_image_cache(path).map, c.map);
  // The temporary stream closes at the end of this statement, so the four-element entry is on disk
  // before the load.
  std::ofstream(path, std::ios::trunc) << R"({"map":{"/x":[1,2,3,4]}})";
  EXPECT_TRUE(load_image_cache(path).map.empty());
  EXPECT_TRUE(image_cache_path().ends_with("/kvdata/image-hash-cache-v2.json"));
  EXPECT_TRUE(video_cache_path().ends_with("/kvdata/video-hash-cache-v2.json"));
}

}  // namespace
}  // namespace kv::media
