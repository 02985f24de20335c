/*
 * Checks how pictures are sorted out for the likeness view, using invented hashes, sizes and
 * dimensions instead of real files. Numbered names of one folder are first gathered into
 * sequences, which are then kept out of the grouping; the rest is grouped around pivots by hash
 * distance. Sequences and groups are both lists of indexes into the input vector, so the order in
 * which a test pushes its pictures decides the numbers it expects.
 */
#include "core/media/sim_groups.h"

#include <gtest/gtest.h>

namespace kv::media {
namespace {

using Groups = std::vector<std::vector<size_t>>;

// Both hash words get the same value, so one differing bit in the argument makes two differing
// bits in the whole hash.
HashedImage pic(std::string path, uint64_t size, uint32_t w, uint32_t h, uint64_t hash) {
  HashedImage p;
  p.path = std::move(path);
  p.size = size;
  p.width = w;
  p.height = h;
  p.hash = {hash, hash};
  return p;
}

TEST(NamePattern, DigitRunsBecomeOneMark) {
  // Digits joined by a single dash or dot form one run, so 2023-01-05 gives one mark, while the
  // space and the doubled dot in shot1..2 end a run. A separator with no digit after it stays, and
  // letters beyond ASCII are lowered too.
  const std::pair<const char*, const char*> cases[] = {
      {"IMG_0001.PNG", "img_#.png"},      {"2023-01-05 10.22.33.jpg", "# #.jpg"},
      {"frame-12-34.jpg", "frame-#.jpg"}, {"v1.2_final.png", "v#_final.png"},
      {"shot1..2.png", "shot#..#.png"},   {"a1-.png", "a#-.png"},
      {"Été7.JPG", "été#.jpg"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(name_pattern(name), want) << name;
  EXPECT_FALSE(name_pattern("photo.png"));
}

TEST(FrameSequences, FiveNumberedFilesOfOneFolder) {
  std::vector<HashedImage> items;
  // Pushed in falling order, so frame_0001 sits at index 4; the expected members 4, 3, 2, 1, 0
  // show that a sequence is ordered by name, not by input.
  for (int i = 5; i >= 1; --i)
    items.push_back(pic("/a/frame_000" + std::to_string(i) + ".png", 10, 8, 8, 1));
  for (int i = 1; i <= 4; ++i)  // four give no sequence
    items.push_back(pic("/b/frame_000" + std::to_string(i) + ".png", 10, 8, 8, 1));
  items.push_back(pic("/c/Shot1.PNG", 1, 8, 8, 1));
  items.push_back(pic("/c/shot2.png", 1, 8, 8, 1));
  items.push_back(pic("/C/shot3.png", 1, 8, 8, 1));  // another folder on Linux
  for (int i = 0; i < 3; ++i)
    items.push_back(pic("/c/shot" + std::to_string(i + 4) + ".png", 1, 8, 8, 1));
  const Sequences s = frame_sequences(items);
  ASSERT_EQ(s.list.size(), 2u);
  EXPECT_EQ(s.list[0].folder, "/a");
  EXPECT_EQ(s.list[0].pattern, "frame_#.png");
  EXPECT_EQ(s.list[0].members, (std::vector<size_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(s.list[0].bytes, 50u);
  EXPECT_EQ(s.list[1].pattern, "shot#.png");
  EXPECT_EQ(s.list[1].members.size(), 5u);  // Shot1.PNG joins; /C/shot3.png does not
  EXPECT_EQ(s.in_sequence, (std::vector<uint8_t>{1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 1, 1}));

  // With Windows rules the folders fold together and "\" splits.
  std::vector<HashedImage> win;
  for (const char* p :
       {"C:\\X\\a1.png", "c:\\x\\a2.png", "C:\\x\\A3.png", "c:\\X\\a4.png", "C:\\X\\a5.png"})
    win.push_back(pic(p, 1, 8, 8, 1));
  const Sequences w = frame_sequences(win, kWindowsStyle);
  ASSERT_EQ(w.list.size(), 1u);
  // The folder is reported as a path spelled it, not in the folded form that made the five match.
  EXPECT_EQ(w.list[0].folder, "C:\\X");
}

// Phones and cameras number their photos too, yet each is a picture of its own.
TEST(FrameSequences, CameraAndPhoneNamesAreNeverASequence) {
  // A date alone is not enough: 2023-01-05.png is no camera name, yet the same date followed by a
  // time is.
  const std::pair<const char*, bool> names[] = {
      {"IMG_0001.JPG", true},
      {"IMG_20230105_102233.jpg", true},
      {"IMG-20230105-WA0001.jpg", true},
      {"DSC01234.JPG", true},
      {"DSC_0042.NEF.jpg", true},
      {"DSCN0007.jpg", true},
      {"DSCF1234.JPG", true},
      {"PXL_20230105_102233123.jpg", true},
      {"MVIMG_20190101_123456.jpg", true},
      {"Screenshot_20230105-102233.png", true},
      {"20230105_102233.jpg", true},
      {"2023-01-05 10.22.33.jpg", true},
      {"Screenshot from 2023-01-05 10-22-33.png", true},
      {"frame_0001.png", false},
      {"img0001.png", false},
      {"2023-01-05.png", false},
      {"render_20231301_102233.png", false},  // month 13 is no date
      {"imgs_1.png", false},
  };
  for (const auto& [name, camera] : names) EXPECT_EQ(is_camera_name(name), camera) << name;

  std::vector<HashedImage> items;
  for (int i = 1; i <= 12; ++i)
    items.push_back(pic("/DCIM/Camera/IMG_" + std::to_string(1000 + i) + ".jpg", 10, 8, 8, 1));
  for (int i = 1; i <= 5; ++i)
    items.push_back(pic("/DCIM/Camera/frame_" + std::to_string(i) + ".png", 10, 8, 8, 1));
  // The twelve camera files share a folder and a pattern and are well past five, so only the name
  // check can keep them out.
  const Sequences s = frame_sequences(items);
  ASSERT_EQ(s.list.size(), 1u);
  EXPECT_EQ(s.list[0].pattern, "frame_#.png");
}

TEST(GroupSimImages, PivotsByPixelsThenSizeAndGroupsByTotal) {
  // Pivot against members only: A~B and B~C but not A~C gives [A, B]; C stays alone.
  std::vector<HashedImage> chain = {pic("/c", 1, 10, 10, 0b111), pic("/a", 1, 30, 30, 0),
                                    pic("/b", 1, 20, 20, 0b1)};
  // Pixel counts of 900, 400 and 100 make the pivot order 1, 2, 0. The first and last differ by
  // three bits in each hash word, which a threshold of 2 rejects and 6 admits.
  EXPECT_EQ(group_sim_images(chain, {}, 2), (Groups{{1, 2}}));
  EXPECT_EQ(group_sim_images(chain, {}, 6), (Groups{{1, 2, 0}}));

  // Equal pixel counts: the larger file leads. Groups come by total size, ties stable.
  std::vector<HashedImage> items = {
      pic("/s1", 10, 10, 10, 100),
      pic("/s2", 20, 10, 10, 100),  // 30
      pic("/t1", 15, 10, 10, 1ull << 40),
      pic("/t2", 15, 10, 10, 1ull << 40),  // 30
      pic("/u1", 5, 10, 10, 7),
      pic("/u2", 5, 10, 10, 7),  // 10
      pic("/lone", 99, 10, 10, 0xF0F0F0F0F0F0F0F0ull),
  };
  // /lone is the largest file but has no partner, and a group needs two. For the same reason,
  // flagging s1 in the next call makes s2 vanish as well.
  EXPECT_EQ(group_sim_images(items, {}, 0), (Groups{{1, 0}, {2, 3}, {4, 5}}));
  // Pictures in sequences are left out of the grouping.
  EXPECT_EQ(group_sim_images(items, {1, 0, 0, 0, 0, 0, 0}, 0), (Groups{{2, 3}, {4, 5}}));
  EXPECT_TRUE(group_sim_images({items[0]}, {}, 64).empty());
}

TEST(GreedyGroups, LaterPivotsNeverLookBack) {
  // 0~2 only; 1~3; 3~0 would hold but 0 is taken when 3 is tested as a pivot.
  auto sim = [](size_t p, size_t q) {
    return (p == 0 && q == 2) || (p == 1 && q == 3) || (p == 0 && q == 3);
  };
  // Pivot 0 takes both 2 and 3, so pivot 1 finds its one match gone and, left alone, gives no
  // group.
  EXPECT_EQ(greedy_similar_groups(4, sim), (Groups{{0, 2, 3}}));
  EXPECT_TRUE(greedy_similar_groups(0, sim).empty());
}

TEST(GroupPictures, SummaryCountsAllSequences) {
  std::vector<HashedImage> items;
  for (int f = 0; f < 2; ++f)
    for (int i = 0; i < 5; ++i) {
      items.push_back(pic("/f" + std::to_string(f) + "/p" + std::to_string(i) + ".png",
                          uint64_t(f + 1), 8, 8, 1));
      // Ids run one ahead of the indexes, so /f1/p0.png at index 5 has id 6 and the two cannot be
      // confused below.
      items.back().id = static_cast<uint32_t>(items.size());
    }
  items.push_back(pic("/x.png", 1, 8, 8, 1));
  items.push_back(pic("/y.png", 1, 8, 8, 1));
  const SimGrouping g = group_pictures(items, 0);
  // All twelve pictures hash alike; the ten in sequences are missing here because they were taken
  // out first.
  EXPECT_EQ(g.groups, (Groups{{10, 11}}));
  EXPECT_EQ(g.sequences.count, 2u);
  EXPECT_EQ(g.sequences.files, 10u);
  EXPECT_EQ(g.sequences.bytes, 15u);
  ASSERT_EQ(g.sequences.first.size(), 2u);
  // /f1 comes first although it was pushed second: its five files of 2 bytes make 10 against 5 for
  // /f0.
  EXPECT_EQ(g.sequences.first[0].folder, "/f1");
  EXPECT_EQ(g.sequences.first[0].first_path, "/f1/p0.png");
  EXPECT_EQ(g.sequences.first[0].first_id, 6u);
  EXPECT_EQ(g.sequences.first[0].count, 5u);
}

}  // namespace
}  // namespace kv::media
