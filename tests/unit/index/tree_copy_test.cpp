#include <gtest/gtest.h>

#include <cstring>

#include "core/index/tree_copy.h"
#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

void expect_same(const Tree& a, const Tree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  if (!a.nodes.empty()) {
    EXPECT_EQ(std::memcmp(a.nodes.data(), b.nodes.data(), a.nodes.size() * sizeof(Node)), 0);
  }
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.extensions, b.extensions);
  EXPECT_EQ(a.child_order, b.child_order);
  EXPECT_EQ(a.file_refs, b.file_refs);
  EXPECT_EQ(a.tag_map, b.tag_map);
  EXPECT_EQ(a.excluded, b.excluded);
  EXPECT_EQ(a.generation, b.generation);
  EXPECT_EQ(a.tag_refresh_generation, b.tag_refresh_generation);
  EXPECT_EQ(a.tag_refresh_counter, b.tag_refresh_counter);
  EXPECT_EQ(a.finalized, b.finalized);
}

Tree sample() {
  Tree t = TreeBuilder("/data").file("a/b.txt", 10).file("a/c.png", 7).excluded("x").build();
  t.tag_map[2] = kTagKeep;
  t.file_refs.assign(t.nodes.size(), 42);
  t.generation = 9;
  t.tag_refresh_counter = 3;
  return t;
}

// The copy fills the memory made for it, without another allocation, and is the tree in every
// member; a tree that grew past that memory is still copied whole.
TEST(TreeCopy, FillsTheRoomMadeForItAndCopiesEveryMember) {
  const Tree t = sample();
  Tree room = room_for_tree_copy(tree_copy_size(t));
  const Node* nodes = room.nodes.data();
  const char* names = room.names.data();
  copy_tree_into(t, room);
  expect_same(room, t);
  EXPECT_EQ(room.nodes.data(), nodes);
  EXPECT_EQ(room.names.data(), names);

  Tree grown = TreeBuilder("/data").file("much/longer/name/than/before.bin", 1).build();
  for (int i = 0; i < 3000; ++i) grown.nodes.push_back(grown.nodes.back());
  copy_tree_into(grown, room);
  expect_same(room, grown);
  Tree empty;
  copy_tree_into(empty, room);
  expect_same(room, empty);
}

// Taken in parts of a few bytes (each part in a hold of its own), the copy is the same.
TEST(TreeCopy, InPartsIsTheSameCopy) {
  const Tree t = sample();
  for (size_t part : {size_t{1}, size_t{7}, size_t{100}, sizeof(Node) * 3}) {
    SCOPED_TRACE(part);
    Tree room = room_for_tree_copy(tree_copy_size(t));
    TreeCopier copier(t, room);
    size_t steps = 1;
    while (!copier.step(t, part)) ++steps;
    expect_same(room, t);
    EXPECT_GT(steps, 2u);
  }
}

}  // namespace
}  // namespace kv
