/*
 * Checks the saved form of a scanned tree, from its file name to its bytes. A file is a 16-byte
 * prefix, a JSON header, a four-byte body length and one LZ4 block; the unpacked body is a row of
 * sections, each behind an eight-byte length. Round trips start from sample_tree and header_of and
 * go through the real writer and reader, while handmade and wrapped build files with one chosen
 * defect for the reader to refuse. Tests that touch the disk work in a ScratchEnv folder.
 */
#include <lz4.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/scan/index_file.h"
#include "support/private_mounts.h"
#include "support/tree_builder.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

using scantest::ScratchEnv;

// Other tests count on this shape: eight nodes (the root, four folders and three files), 100 +
// 5000 + 70 = 5170 bytes, and exactly one excluded folder.
Tree sample_tree() {
  Tree t = kvtest::TreeBuilder("/data")
               .file("docs/a.txt", 100)
               .file("docs/b.pdf", 5000)
               .file("pics/c.png", 70)
               .dir("empty")
               .excluded("skipped")
               .build();
  return t;
}

// The totals are taken from node 0, so the root must be the first node. The root path is fixed
// here, and a test that saves under another root has to overwrite it.
IndexHeader header_of(const Tree& t) {
  IndexHeader h;
  h.root = "/data";
  h.scanned_at = 1700000000;
  h.files = t.nodes[0].files;
  h.dirs = t.nodes[0].dirs;
  h.bytes = t.nodes[0].size;
  h.nodes = t.nodes.size();
  h.reclaimable = 42;
  return h;
}

// The size check comes first because memcmp would otherwise read past the shorter array. The nodes
// are compared as raw bytes, padding included. Extensions are left out, so callers that care
// compare them separately; a failed ASSERT here ends only this helper, not the calling test.
void expect_same_tree(const Tree& a, const Tree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  EXPECT_EQ(0, std::memcmp(a.nodes.data(), b.nodes.data(), a.nodes.size() * sizeof(Node)));
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.child_order, b.child_order);
  EXPECT_EQ(a.file_refs, b.file_refs);
  EXPECT_EQ(a.excluded, b.excluded);
}

// Appends the four bytes in the machine's own order, which is also how the tests copy lengths back
// out with memcpy.
void put_u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

// A file made by hand around a body: prefix, header, and the body as one LZ4 block.
std::string wrapped(const std::string& body, const std::string& header, uint32_t version = 1,
                    uint32_t node_size = 48) {
  // The fixed fields put the header length at offset 12 and the header at offset 16; the body
  // length follows at 16 plus the header length, and the block four bytes later. Tests that
  // overwrite a length rely on these offsets.
  std::string f = "KVQI";
  put_u32(f, version);
  put_u32(f, node_size);
  put_u32(f, static_cast<uint32_t>(header.size()));
  f += header;
  put_u32(f, static_cast<uint32_t>(body.size()));
  // The bound is the worst case for this body, so the compression has room to succeed. The buffer
  // is larger than the result, and only the n bytes really written are appended.
  std::string block(LZ4_compressBound(static_cast<int>(body.size())), '\0');
  int n = LZ4_compress_default(body.data(), block.data(), static_cast<int>(body.size()),
                               static_cast<int>(block.size()));
  f.append(block.data(), static_cast<size_t>(n));
  return f;
}

// The same with a body of the given sections and, unless given, a header that counts the nodes.
std::string handmade(const std::vector<std::string>& sections, std::string header = "",
                     uint32_t version = 1, uint32_t node_size = 48) {
  // The node count comes from the size of the first section by whole division: 100 bytes with
  // 48-byte nodes count as 2. The default header therefore agrees with the body, and a test of
  // another fault is not refused for its count.
  if (header.empty())
    header = R"({"root":"/data","scannedAt":1,"files":0,"dirs":0,"bytes":0,"nodes":)" +
             std::to_string(sections.empty() ? 0 : sections[0].size() / sizeof(Node)) + "}";
  std::string body;
  for (const auto& s : sections) {
    // The length is written from the real size, so a section that lies about its length cannot be
    // made here.
    put_u64(body, s.size());
    body += s;
  }
  return wrapped(body, header, version, node_size);
}

// The default name length of 5 is that of "/data"; it shares the flags field with the directory
// bit. Passing 50 makes the name run past a five-byte pool.
std::string root_node(uint32_t first_child = kNoNode, uint32_t count = 0, uint16_t name_len = 5) {
  Node n;
  n.first_child = first_child;
  n.child_count = count;
  n.flags = static_cast<uint16_t>(kFlagDir | name_len);
  return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

TEST(IndexFile, RootKeysAndFileNames) {
  // The Windows spelling folds case and drops every trailing backslash.
  const std::string dir = "/x";
  // The expected name is spelled out rather than computed, because files already saved are found
  // only while the key and its hash stay the same.
  EXPECT_EQ(index_file_path(dir, "C:\\", kWindowsStyle), "/x/08a28407b54a70d8.kvqi");
  EXPECT_EQ(index_file_path(dir, "c:", kWindowsStyle), "/x/08a28407b54a70d8.kvqi");
  EXPECT_EQ(index_file_path(dir, "C:\\\\", kWindowsStyle), "/x/08a28407b54a70d8.kvqi");
  EXPECT_EQ(index_file_path(dir, "D:\\Data", kWindowsStyle),
            index_file_path(dir, "d:\\data\\", kWindowsStyle));
  // A forward slash is not taken for a separator here, so C:/ keeps it and gets another file.
  // Exclusion rules do treat the two alike, so their path key cannot stand in for this one.
  EXPECT_NE(index_file_path(dir, "C:/", kWindowsStyle),
            index_file_path(dir, "C:\\", kWindowsStyle));
  EXPECT_EQ(index_root_key("\\\\", kWindowsStyle), "");
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  // On Linux the key is the exact bytes; "/" keeps its only separator.
  EXPECT_EQ(index_root_key("/home/Ann/"), "/home/Ann");
  EXPECT_EQ(index_root_key("/"), "/");
  EXPECT_NE(index_file_path(dir, "/home/Ann"), index_file_path(dir, "/home/ann"));
  // Every trailing slash goes, not just the last, so both spellings share one file.
  EXPECT_EQ(index_file_path(dir, "/home/ann//"), index_file_path(dir, "/home/ann"));
}

TEST(IndexFile, SaveLoadAndRewriteKeepTheTree) {
  ScratchEnv env;
  const std::string folder = index_dir(env.data());
  Tree t = sample_tree();
  IndexHeader h = header_of(t);
  // The index folder is not created beforehand; the save does that and returns the path it wrote
  // with the file's size.
  auto saved = save_index(folder, t, h);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->first, index_file_path(folder, "/data"));
  EXPECT_EQ(saved->second, std::filesystem::file_size(saved->first));
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  // The trailing slash is deliberate: the lookup must reduce the root to the same key that the
  // save used.
  auto loaded = load_saved_index(folder, "/data/");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->first, h);
  expect_same_tree(loaded->second, t);
  EXPECT_EQ(loaded->second.extensions, t.extensions);
  // The comparison helper does not look at these two fields: a loaded tree has to come back
  // finalized, with its generation at 1.
  EXPECT_TRUE(loaded->second.finalized);
  EXPECT_EQ(loaded->second.generation, 1u);

  // The header text is compact and in the writer's order.
  std::ifstream in(saved->first, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Offset 12 holds the header length, and the header text starts right behind it at 16.
  uint32_t n = 0;
  std::memcpy(&n, bytes.data() + 12, 4);
  // Optional values that are not set are written out as null or false instead of being left out.
  EXPECT_EQ(
      bytes.substr(16, n),
      R"({"root":"/data","scannedAt":1700000000,"files":3,"dirs":4,"bytes":5170,"nodes":8,"usn":null,)"
      R"("fileBytes":0,"reclaimable":42,"honest":false,"prev":null})");
  // Everything behind the header, the body length included, is kept to compare with the file after
  // the rewrite.
  const std::string old_body = bytes.substr(16 + n);

  ASSERT_TRUE(rewrite_index_header(folder, "/data", 7));
  std::ifstream in2(saved->first, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in2)), {});
  // The length must be read again: 42 becoming 7 and false becoming true each shorten the header
  // text by a character, so the body no longer starts where it did.
  std::memcpy(&n, after.data() + 12, 4);
  EXPECT_EQ(after.substr(16 + n), old_body);
  auto again = load_saved_index(folder, "/data");
  ASSERT_TRUE(again);
  // A header rewrite changes two things, the reclaimable figure and the honest mark; the other
  // values must survive it.
  IndexHeader want = h;
  want.reclaimable = 7;
  want.honest = true;
  EXPECT_EQ(again->first, want);
  expect_same_tree(again->second, t);

  // A file whose header names another root (copied in under this root's name) would open as
  // that other root.
  std::filesystem::copy_file(saved->first, index_file_path(folder, "/other"));
  auto other = load_saved_index(folder, "/other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "The index file is damaged");
}

TEST(IndexFile, ExtensionListEdgeCases) {
  Tree t = sample_tree();
  // Extension ids index the list, so this tree's files carry none.
  for (Node& n : t.nodes) n.kind &= static_cast<uint16_t>(~kExtIdMask);
  // These lists test the joining by newlines: empty entries at the front or the end must survive,
  // since dropping one would shift the ids behind it.
  for (auto exts : {std::vector<std::string>{}, std::vector<std::string>{"", "a"},
                    std::vector<std::string>{"x", "", ""}}) {
    t.extensions = exts;
    auto r = decode_index_file(encode_index_file(t, header_of(t)));
    ASSERT_TRUE(r) << r.error();
    // An empty list and a list of one empty entry both give a section of no bytes, so the reader
    // returns the second form for either.
    EXPECT_EQ(r->second.extensions, exts.empty() ? std::vector<std::string>{""} : exts);
  }
}

TEST(IndexFile, HeaderReading) {
  const std::string req = R"("root":"/r","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4)";
  // These six keys are the required minimum. The optional ones are absent here and must come back
  // unset, zero or false.
  auto only = parse_index_header("{" + req + "}");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->usn);
  EXPECT_FALSE(only->reclaimable);
  EXPECT_FALSE(only->prev);
  EXPECT_EQ(only->file_bytes, 0u);
  EXPECT_FALSE(only->honest);

  // The cut at the last comma removes the nodes key from the shared text, because it already
  // stands at the front and a repeated key is refused. The result shows that key order is free,
  // unknown keys are skipped and whitespace around the object is allowed.
  auto full = parse_index_header(R"( {"nodes":4,"usn":[9,-3],"prev":[1,2],"extra":{"a":1},)" +
                                 req.substr(0, req.rfind(',')) + "} \r\n\t");
  ASSERT_TRUE(full);
  // The second usn number is signed, so -3 is accepted; the prev pair takes no negative number, as
  // the [1,-2] row below shows.
  EXPECT_EQ(full->usn, (std::pair<uint64_t, int64_t>{9, -3}));
  EXPECT_EQ(full->prev, (std::pair<uint64_t, uint64_t>{1, 2}));

  // Each row changes one thing in a header that would otherwise be accepted, so the refusal points
  // at that one rule.
  const char* bad[] = {
      R"({"root":"/r","scannedAt":5,"files":1,"dirs":2,"bytes":3})",              // missing nodes
      R"({"root":"/r","scannedAt":-5,"files":1,"dirs":2,"bytes":3,"nodes":4})",   // negative
      R"({"root":"/r","scannedAt":5.5,"files":1,"dirs":2,"bytes":3,"nodes":4})",  // fraction
      R"({"root":"/r","root":"/s","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4})",  // twice
      R"({"root":1,"scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4})",
      R"({"root":"/r","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4,"usn":[1]})",
      R"({"root":"/r","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4,"prev":[1,-2]})",
      R"({"root":"/r","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4,"honest":1})",
      R"({"root":"/r","scannedAt":5,"files":1,"dirs":2,"bytes":3,"nodes":4} x)",
      R"([1,2])",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_index_header(b)) << b;
}

TEST(IndexFile, DamagedFilesAreRefusedCleanly) {
  const std::string name = "/data";
  // The sections are, in order, nodes, names, child order, extensions and file references. One
  // node needs one four-byte entry in the child order, here index 0.
  const std::string good = handmade({root_node(), name, std::string(4, '\0'), "", ""});
  ASSERT_TRUE(decode_index_file(good)) << decode_index_file(good).error();
  const std::string five = handmade({root_node(), name, std::string(4, '\0'), "", ""});
  // A sixth section would hold the excluded ids; a file with only five is still valid and reads as
  // having none.
  EXPECT_TRUE(decode_index_file(five)->second.excluded.empty());
  // A file node below the root: parent 0, no directory bit, and a name length of 1, which the
  // extra x in the name pool leaves room for.
  Node child;
  child.parent = 0;
  child.flags = 1;
  const std::string child_bytes(reinterpret_cast<const char*>(&child), sizeof child);
  {
    // Bytes left over after whole records are ignored: 100 bytes are two nodes.
    std::string two_nodes = root_node(1, 1) + child_bytes + "junk";
    uint32_t ord[2] = {0, 1};
    auto r = decode_index_file(handmade(
        {two_nodes, name + "x", std::string(reinterpret_cast<const char*>(ord), 8), "", ""}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->second.nodes.size(), 2u);
  }
  // A valid child order lists each node index once, so two nodes need 0 and 1.
  uint32_t order[2] = {0, 1};
  const std::string order2(reinterpret_cast<const char*>(order), 8);
  // The two-node form has to be accepted first; otherwise the damaged variants of it below would
  // prove nothing.
  ASSERT_TRUE(
      decode_index_file(handmade({root_node(1, 1) + child_bytes, name + "x", order2, "", ""})));

  std::string truncated = good.substr(0, good.size() - 3);
  std::string long_header = good;
  // One gigabyte serves as a false header length and as a false body length. The good body is only
  // 97 bytes, and an LZ4 block cannot unpack to much more than 255 times its size, so the second
  // claim is impossible on its face.
  uint32_t huge = 1u << 30;
  std::memcpy(long_header.data() + 12, &huge, 4);
  std::string huge_body = good;
  uint32_t hlen = 0;
  std::memcpy(&hlen, good.data() + 12, 4);
  std::memcpy(huge_body.data() + 16 + hlen, &huge, 4);

  // The root's child range covers node 1, so that node must name 0 as its parent; 5 is not even a
  // node in this file.
  Node bad_child = child;
  bad_child.parent = 5;
  // This child claims the root as its own child, a cycle that would keep a walk down the tree from
  // ending.
  Node loop = child;
  loop.first_child = 0;
  loop.child_count = 1;
  // Index 0 appears twice and 1 is missing, so the length is right but the order is no
  // permutation.
  uint32_t bad_order[2] = {0, 0};
  // Everything except the child is valid here, and the list "a\nb" gives two extensions, so the
  // child's kind alone decides the outcome.
  auto with_child = [&](Node c) {
    return handmade({root_node(1, 1) + std::string(reinterpret_cast<const char*>(&c), 48),
                     name + "x", order2, "a\nb", ""});
  };
  // The category sits above bit 12 of kind and the extension id in the bits below. With ids 0 and
  // 1 in the list, 7 << 12 | 1 is the last valid value and 7 << 12 | 2 the first one too far.
  Node cat_10 = child, ext_beyond = child, ext_last = child, removed = child;
  cat_10.kind = 10 << 12;
  ext_beyond.kind = 7 << 12 | 2;  // the list "a\nb" holds ids 0 and 1
  ext_last.kind = 7 << 12 | 1;
  removed.kind = kRemovedMark | 1;
  // The accepted neighbours of the refused values keep the checks from growing too strict: the
  // last valid id and a node marked as removed must both load.
  for (const Node& fine : {ext_last, removed})
    EXPECT_TRUE(decode_index_file(with_child(fine))) << fine.kind;
  // The header is given in full because the default one would count the single node correctly.
  const std::string one_node_claims_two =
      handmade({root_node(), name, "", "", ""},
               R"({"root":"/data","scannedAt":1,"files":0,"dirs":0,"bytes":0,"nodes":2})");

  // Two messages are told apart: the first for a file whose prefix or header is not of this
  // format, the second for a recognised file whose contents do not hold together.
  const std::string not_index = "Not a Korvantel save file, or a different version";
  const std::string broken = "The index file is damaged";
  struct Case {
    const char* what;
    std::string file;
    std::string error;  // empty: any error
  };
  // Most rows start from a small valid file. The excluded id is 9 where only node 0 exists; its
  // string needs the explicit length 4, because the zero bytes would otherwise end it after the
  // first byte.
  const Case cases[] = {
      {"empty file", "", ""},
      {"prefix cut short", good.substr(0, 10), ""},
      {"wrong magic", "KVQX" + good.substr(4), not_index},
      {"version 2", handmade({root_node(), name, "", "", ""}, "", 2), not_index},
      {"node size 40", handmade({root_node(), name, "", "", ""}, "", 1, 40), not_index},
      {"header length beyond the file", long_header, ""},
      {"header not JSON", handmade({root_node(), name, "", "", ""}, "{nope"), not_index},
      {"body length beyond 255 times the block", huge_body, broken},
      {"compressed block cut", truncated, ""},
      {"no body at all", good.substr(0, 16 + hlen + 2), ""},
      {"four sections", handmade({root_node(), name, "", ""}), broken},
      {"seven sections", handmade({root_node(), name, "", "", "", "", ""}), broken},
      {"node section of 47 bytes", handmade({root_node().substr(0, 47), name, "", "", ""}), broken},
      {"node section empty", handmade({"", name, "", "", ""}), broken},
      {"name beyond the pool", handmade({root_node(kNoNode, 0, 50), name, "", "", ""}), broken},
      {"child range beyond the nodes",
       handmade({root_node(1, 3) + child_bytes, name + "x", "", "", ""}), broken},
      {"child with another parent",
       handmade({root_node(1, 1) + std::string(reinterpret_cast<const char*>(&bad_child), 48),
                 name + "x", "", "", ""}),
       broken},
      {"child pointing back at the root",
       handmade({root_node(1, 1) + std::string(reinterpret_cast<const char*>(&loop), 48),
                 name + "x", "", "", ""}),
       broken},
      {"child order of the wrong length",
       handmade({root_node(1, 1) + child_bytes, name + "x", order2.substr(0, 4), "", ""}), broken},
      {"no child order beside children",
       handmade({root_node(1, 1) + child_bytes, name + "x", "", "", ""}), broken},
      {"child order not a permutation",
       handmade({root_node(1, 1) + child_bytes, name + "x",
                 std::string(reinterpret_cast<const char*>(bad_order), 8), "", ""}),
       broken},
      {"file references of the wrong count",
       handmade({root_node(), name, "", "", std::string(16, '\0')}), broken},
      {"excluded id beyond the nodes",
       handmade({root_node(), name, "", "", "", std::string("\x09\0\0\0", 4)}), broken},
      {"header node count other than the body's", one_node_claims_two, broken},
      {"category 10", with_child(cat_10), broken},
      {"extension id beyond the list", with_child(ext_beyond), broken},
  };
  for (const auto& c : cases) {
    auto r = decode_index_file(c.file);
    // A file that is accepted has no error to read, so the loop must stop here and not go on to
    // r.error().
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(IndexFile, SectionLengthPastTheBodyIsDamage) {
  // The body is put together by hand because the usual helper writes true lengths. Five bytes
  // follow a claim of 1000, and the header's node count is right, so the length is the only fault.
  std::string body;
  std::string node = root_node();
  put_u64(body, node.size());
  body += node;
  put_u64(body, 1000);  // the names claim more than is left
  body += "/data";
  auto r = decode_index_file(
      wrapped(body, R"({"root":"/data","scannedAt":1,"files":0,"dirs":0,"bytes":0,"nodes":1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The index file is damaged");
}

TEST(IndexFile, ListingSkipsForeignFilesAndSortsNewestFirst) {
  ScratchEnv env;
  const std::string folder = index_dir(env.data());
  EXPECT_TRUE(list_saved_indexes(folder).empty());  // no folder yet
  Tree t = sample_tree();
  IndexHeader h = header_of(t);
  // The save order 10, 30, 20 is neither ascending nor descending, so the expected /b, /c, /a can
  // come only from sorting by time.
  for (auto [root, at] : {std::pair{"/a", 10}, {"/b", 30}, {"/c", 20}}) {
    h.root = root;
    h.scanned_at = static_cast<uint64_t>(at);
    ASSERT_TRUE(save_index(folder, t, h));
  }
  const std::string a = index_file_path(folder, "/a");
  // This copy and the next have valid contents, so they can be passed over only for their names.
  std::filesystem::copy_file(a, folder + "/UPPER.KVQI");
  std::filesystem::copy_file(a, folder + "/.kvqi");
  std::filesystem::create_directory(folder + "/dir.kvqi");
  scantest::write_file(folder + "/short.kvqi", 10);
  // The name is acceptable here and the contents are complete apart from the version, so listing
  // has to look into the prefix.
  std::string other = handmade({root_node(), "/data", "", "", ""}, "", 2);
  std::ofstream(folder + "/v2.kvqi", std::ios::binary) << other;
  auto list = list_saved_indexes(folder);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].root, "/b");
  EXPECT_EQ(list[1].root, "/c");
  EXPECT_EQ(list[2].root, "/a");
  // The size in a listing is that of the file on disk; the header written by the save does not
  // carry it.
  EXPECT_EQ(list[2].file_bytes, std::filesystem::file_size(a));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The body is a plain LZ4 block that an outside decoder reads: the Debian python3-lz4 module
// must give back exactly the sections the writer laid out.
TEST(IndexFile, BodyIsAPlainLz4BlockForAnOutsideDecoder) {
  if (!scantest::run_ok({"/usr/bin/python3", "-c", "import lz4.block"}))
    GTEST_SKIP() << "python3-lz4 is not installed (scripts/bootstrap)";
  ScratchEnv env;
  Tree t = sample_tree();
  // Two entries joined by a newline make "\ntxt", which is the 4 that the expected output names
  // for the extensions.
  t.extensions = {"", "txt"};
  const std::string file = encode_index_file(t, header_of(t));
  uint32_t hlen = 0, body_len = 0;
  std::memcpy(&hlen, file.data() + 12, 4);
  std::memcpy(&body_len, file.data() + 16 + hlen, 4);
  const std::string block_path = env.root() + "/block.lz4";
  // The block starts behind the 16-byte prefix, the header and the four-byte body length. The
  // unnamed stream closes with this statement, so the script finds a complete file.
  std::ofstream(block_path, std::ios::binary) << file.substr(20 + hlen);
  // The script unpacks the block to the stated size, then steps from one little-endian eight-byte
  // length to the next and prints the total followed by each section's length.
  const std::string script =
      "import lz4.block,struct,sys\n"
      "b=lz4.block.decompress(open(sys.argv[1],'rb').read(),uncompressed_size=int(sys.argv[2]))\n"
      "p=0;out=[]\n"
      "while p+8<=len(b):\n"
      " n=struct.unpack_from('<Q',b,p)[0];out.append(str(n));p+=8+n\n"
      "print(len(b),' '.join(out))\n";
  std::string got = scantest::run_capture(
      {"/usr/bin/python3", "-c", script, block_path, std::to_string(body_len)});
  // Six sections are expected: 48 bytes per node, the names, four bytes per child order entry, the
  // extensions, no file references, and four bytes for the one excluded id.
  const std::string want = std::to_string(body_len) + " " + std::to_string(t.nodes.size() * 48) +
                           " " + std::to_string(t.names.size()) + " " +
                           std::to_string(t.child_order.size() * 4) + " 4 0 4\n";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A directory is listed in no fixed order, so the names are sorted to make them comparable with a
// written list.
std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A save that runs out of space fails, leaves the root's previous file whole and leaves no
// temporary file behind.
TEST(IndexFile, FailedSaveKeepsThePreviousFile) {
  ScratchEnv env;
  const std::string folder = index_dir(env.data());
  std::filesystem::create_directories(folder);
  KV_NEED_PRIVATE_MOUNTS();
  // The small volume makes running out of space quick and confined to this folder, which has to
  // exist beforehand as the mount point.
  if (mount("kvfull", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno)
                 << "); the disk-full case needs root";
  Tree t = sample_tree();
  IndexHeader h = header_of(t);
  // The first save must come before the filler, while there is still room; it is the file that the
  // failed save may not harm.
  auto first = save_index(folder, t, h);
  {
    // Fill what is left of the volume.
    std::ofstream fill(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    // 64 blocks of 4096 bytes are 256 KiB, four times the volume, so the stream fails and ends the
    // loop before the count does.
    for (int i = 0; i < 64 && fill; ++i)
      fill.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // A different time and a different tree make it visible if any part of the second save replaced
  // the first.
  IndexHeader later = h;
  later.scanned_at = h.scanned_at + 100;
  auto second = save_index(folder, kvtest::TreeBuilder("/data").file("big.bin", 1).build(), later);
  auto loaded = load_saved_index(folder, "/data");
  const auto names = folder_names(folder);
  // The volume is unmounted before the first assertion, because a failed ASSERT leaves the test at
  // once and would leave the mount in place. The results were all gathered above for that reason.
  umount2(folder.c_str(), MNT_DETACH);
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(second);
  // 28 is the Linux error number for no space left, so a failure for some other cause does not
  // pass.
  EXPECT_NE(second.error().find("(os error 28)"), std::string::npos) << second.error();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->first, h);
  expect_same_tree(loaded->second, t);
  const std::string file = std::filesystem::path(first->first).filename().string();
  // The saved file is named in hex digits, so it sorts ahead of "filler" even if it begins with f.
  EXPECT_EQ(names, (std::vector<std::string>{file, "filler"}));
}

// Two saves of one root at the same time each write their own temporary file: the root's file
// ends as one of the two trees, whole.
TEST(IndexFile, ConcurrentSavesOfOneRootNeverMix) {
  ScratchEnv env;
  const std::string folder = index_dir(env.data());
  // The trees differ in node count, eight against five, which lets the end of the test tell which
  // one was saved last.
  const Tree small = sample_tree();
  const Tree other = kvtest::TreeBuilder("/data").file("x/y/z.txt", 9).file("w.bin", 12345).build();
  std::atomic<int> failures{0};
  // Both threads run this one lambda and share the folder and the counter by reference, so the
  // counter is atomic and both threads are joined before it is read.
  auto saver = [&](const Tree& t) {
    for (int i = 0; i < 40; ++i)
      if (!save_index(folder, t, header_of(t))) ++failures;
  };
  std::thread a(saver, std::cref(small)), b(saver, std::cref(other));
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto loaded = load_saved_index(folder, "/data");
  ASSERT_TRUE(loaded) << loaded.error();
  // The node count only picks the candidate; the full comparison then fails if parts of both trees
  // ended up in the file.
  const Tree& want = loaded->second.nodes.size() == small.nodes.size() ? small : other;
  expect_same_tree(loaded->second, want);
  EXPECT_EQ(folder_names(folder).size(), 1u);
}

}  // namespace
}  // namespace kv
