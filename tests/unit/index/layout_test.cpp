/*
 * Fixes the byte image of a node record and the shape of the trees that the test builder makes.
 * The first test copies a node to bytes and back; the second checks ids, links and totals of a
 * small built tree.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/index/mutate.h"
#include "core/index/tree.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

// The node record is the body of saved index files: its bytes must not move.
TEST(NodeLayout, WritesLittleEndianFieldsAtFixedOffsets) {
  // Every byte written is different, so a field that moved, changed width or swapped places shows
  // up in the comparison.
  Node n;
  n.size = 0x0102030405060708ull;
  n.alloc = 0x1112131415161718ull;
  n.parent = 0x21222324;
  n.first_child = 0x31323334;
  n.child_count = 0x41424344;
  n.name_offset = 0x51525354;
  n.files = 0x61626364;
  n.dirs = 0x71727374;
  n.mtime = 0x81828384;
  n.flags = 0x9192;
  n.kind = 0xA1A2;
  const unsigned char expected[48] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
                                      0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21,
                                      0x34, 0x33, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x54, 0x53,
                                      0x52, 0x51, 0x64, 0x63, 0x62, 0x61, 0x74, 0x73, 0x72, 0x71,
                                      0x84, 0x83, 0x82, 0x81, 0x92, 0x91, 0xA2, 0xA1};
  unsigned char bytes[48];
  // The fields add up to 48 bytes (two of 8, seven of 4, two of 2) with no padding; a larger
  // record would overrun this buffer.
  std::memcpy(bytes, &n, sizeof n);
  EXPECT_EQ(0, std::memcmp(bytes, expected, 48));

  Node back;
  std::memcpy(&back, expected, 48);
  EXPECT_EQ(back.size, n.size);
  EXPECT_EQ(back.mtime, n.mtime);
  EXPECT_EQ(back.kind, n.kind);
  EXPECT_EQ(0, std::memcmp(&back, &n, 48));
}

TEST(TreeBuilder, GivesContiguousChildrenAndSummedTotals) {
  Tree t = kvtest::TreeBuilder("/data", 5)
               .file("a/x.mp4", 100, {.mtime = 50})
               .file("a/y.txt", 10)
               .dir("empty")
               .file("z.png", 1)
               .build();
  // Ids go level by level: 1 to 3 are a, empty and z.png, then 4 and 5 are the files in a. The
  // root's dirs count leaves out the root itself, and its mtime of 50 comes up from a/x.mp4.
  ASSERT_EQ(t.node_count(), 6u);
  const Node& root = t.node(0);
  EXPECT_EQ(root.parent, kNoNode);
  EXPECT_EQ(root.first_child, 1u);
  EXPECT_EQ(root.child_count, 3u);
  EXPECT_EQ(root.size, 111u);
  EXPECT_EQ(root.files, 3u);
  EXPECT_EQ(root.dirs, 2u);
  EXPECT_EQ(root.mtime, 50u);
  EXPECT_EQ(t.name_bytes(0), "/data");
  EXPECT_EQ(t.name_bytes(1), "a");
  EXPECT_EQ(t.node(1).first_child, 4u);
  EXPECT_EQ(t.node(4).parent, 1u);
  EXPECT_TRUE(t.finalized);
  EXPECT_EQ(t.generation, 1u);
  EXPECT_EQ(t.node(1).category(), 1);  // videos hold the most bytes in "a"
}

}  // namespace
}  // namespace kv
