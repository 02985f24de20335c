/*
 * Publishes a small built tree into a fresh scan state and checks what readers of that state then
 * see, along with the limits of the seconds-to-microseconds conversion.
 */
#include "core/scan/publish.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/tree_builder.h"

namespace kv {
namespace {

using kvtest::TreeBuilder;

TEST(Publish, StoresTotalsElapsedAndDone) {
  ScanState st;
  publish_tree(st, TreeBuilder("/r").file("a", 3).file("b/c", 4).build(false), 1.2345);
  EXPECT_TRUE(st.done.load());
  // Whole milliseconds: 1.2345 s divides down to 1234.
  EXPECT_EQ(st.elapsed_micros.load() / 1000, 1234u);
  EXPECT_EQ(st.bytes.load(), 7u);
  EXPECT_EQ(st.files.load(), 2u);
  EXPECT_EQ(st.dirs.load(), 1u);
  EXPECT_TRUE(st.tree.finalized);
  // Out-of-range durations are clamped, not wrapped.
  EXPECT_EQ(elapsed_micros(-1), 0u);
  EXPECT_EQ(elapsed_micros(1e30), UINT64_MAX);
}

}  // namespace
}  // namespace kv
