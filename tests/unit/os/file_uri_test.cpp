// Paths handed to the desktop as file URIs, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/os/shell.h"

#if __has_include(<gio/gio.h>)
#include <gio/gio.h>
#define KV_TEST_HAVE_GIO 1
#endif

namespace {

TEST(FileUri, EscapesEveryByteThatCouldChangeItsMeaning) {
  struct Case {
    std::string path, uri;
  };
  const std::vector<Case> cases = {
      {"/", "file:///"},
      {"/home/ann/My Files/a#b%c?.txt", "file:///home/ann/My%20Files/a%23b%25c%3F.txt"},
      {"/data/b\xff.txt", "file:///data/b%FF.txt"},
      {"/x/\"quoted\";$(rm -rf)", "file:///x/%22quoted%22%3B%24%28rm%20-rf%29"},
      {"/caf\xc3\xa9/\n", "file:///caf%C3%A9/%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::os::file_uri(c.path), c.uri) << c.path;
#ifdef KV_TEST_HAVE_GIO
  // GIO, which the desktop uses to read the URI back, must get the exact bytes again.
  for (const auto& c : cases) {
    gchar* back = g_filename_from_uri(kv::os::file_uri(c.path).c_str(), nullptr, nullptr);
    ASSERT_NE(back, nullptr) << c.path;
    EXPECT_EQ(std::string(back), c.path);
    g_free(back);
  }
#endif
}

TEST(FileUri, ParentFolder) {
  struct Case {
    const char* path;
    const char* parent;
  };
  for (auto c : std::vector<Case>{
           {"/", "/"}, {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a/b c/d.txt", "/a/b c"}})
    EXPECT_EQ(kv::os::parent_folder(c.path), c.parent) << c.path;
}

}  // namespace
