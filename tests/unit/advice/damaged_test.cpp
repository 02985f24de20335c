/*
 * Checks the damaged-file detector on real pictures and archives, on copies broken in known ways,
 * and on short byte strings built by hand. External tools make the corpus once for the fixture;
 * its folder and outcome sit in static members that the tests share. A test reads good files into
 * memory, alters the bytes, and either writes them back as variants for the path-based check or
 * hands them straight to the byte-level checks. Variants land in one shared folder, so a test
 * writes the ones it needs itself and does not depend on another test having run first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "core/advice/damaged.h"
#include "core/advice/small.h"
#include "support/fixture_tool.h"
#include "support/temp_env.h"
#include "unit/scan/scan_fixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Blob = std::vector<uint8_t>;

Blob read_blob(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Blob(std::istreambuf_iterator<char>(in), {});
}
void write_blob(const std::string& p, const Blob& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Gives the offset of the first match, or npos when the bytes do not occur. The callers that patch
// bytes add a small number to the result, so they need a pattern the file really holds.
size_t find_bytes(const Blob& b, std::string_view what) {
  auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
  return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}

// The reader keeps a reference to the blob, not a copy, so the blob must outlive it.
ReadAt blob_reader(const Blob& b) {
  return [&b](uint64_t off, uint8_t* buf, size_t len) -> std::optional<size_t> {
    // This test must come before the subtraction below, which would wrap for an offset past the
    // end. An offset equal to the size passes it and yields a read of 0 bytes.
    if (off > b.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(len, b.size() - off);
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(off), n, buf);
    return n;
  };
}

constexpr const char* kMakeZips = R"(
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + '/good.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a.txt', 'hello ' * 400)
    z.writestr('dir/b.bin', bytes(range(256)) * 8)
with zipfile.ZipFile(d + '/report.docx', 'w') as z:
    z.writestr('[Content_Types].xml', '<Types/>')
    z.writestr('word/document.xml', '<w:document/>')
zipfile.ZipFile(d + '/empty.zip', 'w').close()
# More entries than the classic end record can count: the archive gets ZIP64 records.
with zipfile.ZipFile(d + '/many.zip', 'w') as z:
    for i in range(65536):
        z.writestr('f%d' % i, b'')
)";

// The corpus: good files of every kind made by ImageMagick and Python's zipfile, and damaged
// copies of them made the way copies go wrong.
class DamagedCorpus : public ::testing::Test {
 protected:
  // Leaves problem_ unset when a tool is absent, which SetUp turns into a skip. The fixed seed and
  // size describe one source picture, from which the other formats are converted.
  static void SetUpTestSuite() {
    env_ = new kvtest::TempEnv();
    dir_ = env_->root() + "/tmp/corpus";
    fs::create_directories(dir_);
    const std::string convert = fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    const std::string src = dir_ + "/src.png";
    if (!kvtest::installed(convert) || !kvtest::installed("/usr/bin/python3")) return;
    problem_ = kvtest::fixture_error(
        {convert, "-size", "96x64", "-seed", "7", "plasma:fractal", "-depth", "8", src});
    // Once a conversion fails, the remaining ones are passed over, so problem_ keeps the first
    // error and a later success cannot hide it.
    for (const char* ext : {"png", "jpg", "gif", "bmp", "webp", "tif", "heic"})
      if (problem_->empty())
        problem_ = kvtest::fixture_error({convert, src, dir_ + "/good." + ext});
    if (problem_->empty())
      problem_ = kvtest::fixture_error({"/usr/bin/python3", "-c", kMakeZips, dir_});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // A skip or a fatal failure here keeps the test body from running, so the bodies can count on
  // the good files being there.
  void SetUp() override {
    if (!problem_) GTEST_SKIP() << "ImageMagick's convert or /usr/bin/python3 is not installed";
    ASSERT_EQ(*problem_, "") << "the corpus could not be made";
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  // Writes the bytes under the given name, replacing an earlier file, and returns the full path,
  // so that a case table can create its files while it is being built.
  static std::string variant(const std::string& name, const Blob& b) {
    write_blob(path(name), b);
    return path(name);
  }

  static inline kvtest::TempEnv* env_ = nullptr;
  static inline std::string dir_;
  // Unset when a tool is not installed; else empty, or why the corpus could not be made.
  static inline std::optional<std::string> problem_;
};

// Turns the absence of a reason into the word "none", so that a failed comparison prints two
// readable words.
std::string reason_text(Reason r) { return r ? std::string(*r) : "none"; }

TEST_F(DamagedCorpus, PicturesGoodAndDamaged) {
  const Blob png = read_blob(path("good.png"));
  const Blob jpg = read_blob(path("good.jpg"));
  const Blob gif = read_blob(path("good.gif"));
  const Blob bmp = read_blob(path("good.bmp"));
  const Blob webp = read_blob(path("good.webp"));
  ASSERT_FALSE(png.empty() || jpg.empty() || gif.empty() || bmp.empty() || webp.empty());

  Blob png_flip = png;
  // Lands 6 bytes into the chunk data, after the 4 letters of the type. The chunk's checksum no
  // longer fits, while its length and the layout of the file stay as they were.
  png_flip[find_bytes(png, "IDAT") + 10] ^= 0x01;
  Blob png_first = png;
  // Changes the type of the first chunk to IHDX. A PNG must open with IHDR, so this is expected to
  // read as another type of file and not as damage.
  png_first[find_bytes(png, "IHDR") + 3] = 'X';
  Blob jpg_garbage = jpg;
  // The byte after the first segment is where the next marker must begin.
  const size_t next_marker = 4 + ((size_t{jpg[4]} << 8) | jpg[5]);
  jpg_garbage[next_marker] = 0x12;
  // Half a GIF could happen to end in 0x3B, the trailer byte, or in a zero, which ends a block
  // list. The loop strips such bytes so that the cut cannot pass for a proper ending.
  Blob gif_cut(gif.begin(), gif.begin() + static_cast<long>(gif.size() / 2));
  while (!gif_cut.empty() && (gif_cut.back() == 0x3B || gif_cut.back() == 0)) gif_cut.pop_back();

  const std::string heic_as_jpg = path("photo-heic.jpg");
  fs::copy_file(path("good.heic"), heic_as_jpg, fs::copy_options::overwrite_existing);
  const std::string tif_as_jpg = path("scan-tif.jpg");
  fs::copy_file(path("good.tif"), tif_as_jpg, fs::copy_options::overwrite_existing);
  const std::string jpg_as_png = path("photo-jpg.png");
  fs::copy_file(path("good.jpg"), jpg_as_png, fs::copy_options::overwrite_existing);
  const std::string text = "just some text, not a picture\n";

  // The kind is what the caller believes the file to be, and may differ from the content. Dropping
  // 7 bytes from the PNG leaves 5 of the 12 bytes of its closing IEND chunk, so only the very end
  // is missing. The short WebP declares 9 bytes after its 8-byte header, 17 in all, but has 13;
  // the expected answer is still "not this type" and not "truncated".
  struct Case {
    std::string file;
    CheckKind kind;
    Reason want;
  } cases[] = {
      {path("good.png"), CheckKind::Png, {}},
      {path("good.jpg"), CheckKind::Jpeg, {}},
      {path("good.gif"), CheckKind::Gif, {}},
      {path("good.bmp"), CheckKind::Bmp, {}},
      {path("good.webp"), CheckKind::Webp, {}},
      {jpg_as_png, CheckKind::Png, {}},  // the content decides, not the name
      {heic_as_jpg, CheckKind::Jpeg, {}},
      {tif_as_jpg, CheckKind::Jpeg, {}},
      {variant("cut.png", Blob(png.begin(), png.end() - 7)), CheckKind::Png, kBrokenTruncated},
      {variant("flip.png", png_flip), CheckKind::Png, kBrokenDamaged},
      {variant("noihdr.png", png_first), CheckKind::Png, kBrokenNotType},
      {variant("cut.jpg", Blob(jpg.begin(), jpg.begin() + static_cast<long>(jpg.size() / 2))),
       CheckKind::Jpeg, kBrokenTruncated},
      {variant("garbage.jpg", jpg_garbage), CheckKind::Jpeg, kBrokenDamaged},
      {variant("cut.gif", gif_cut), CheckKind::Gif, kBrokenTruncated},
      {variant("cut.bmp", Blob(bmp.begin(), bmp.begin() + static_cast<long>(bmp.size() / 2))),
       CheckKind::Bmp, kBrokenTruncated},
      {variant("cut.webp", Blob(webp.begin(), webp.begin() + static_cast<long>(webp.size() / 2))),
       CheckKind::Webp, kBrokenTruncated},
      {variant("zeros.png", Blob(4096, 0)), CheckKind::Png, kBrokenTruncated},
      {variant("text.jpg", Blob(text.begin(), text.end())), CheckKind::Jpeg, kBrokenNotType},
      {variant("short.webp", Blob{'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W', 'E', 'B', 'P', 0}),
       CheckKind::Webp, kBrokenNotType},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reason_text(check_damaged_file(c.file, static_cast<uint8_t>(c.kind))),
              reason_text(c.want))
        << c.file;
}

TEST_F(DamagedCorpus, ArchivesGoodAndDamaged) {
  const Blob zip = read_blob(path("good.zip"));
  const Blob many = read_blob(path("many.zip"));
  // Guards the step back of 22 bytes below, which is the size of an end record without a comment.
  ASSERT_GT(many.size(), 22u);
  const size_t eocd = find_bytes(Blob(many.end() - 22, many.end()), "PK\5\6");
  ASSERT_EQ(eocd, 0u) << "the archive has no comment, so its end record closes it";
  ASSERT_NE(find_bytes(many, "PK\6\6"), std::string::npos) << "zipfile wrote no ZIP64 record";

  // The archive's stored offsets still count from its own first byte, so in this file they are
  // 5000 too low.
  Blob sfx(5000 + zip.size(), 0x90);
  std::copy(zip.begin(), zip.end(), sfx.begin() + 5000);
  Blob bad64 = many;
  // Spoils only the signature of the ZIP64 end record. The classic end record stays intact, so the
  // fault shows only if the check follows the link to the ZIP64 one.
  bad64[find_bytes(many, "PK\6\6") + 3] = 0;
  Blob bad_dir = zip;
  // Turns the first directory header's signature into "PKx" and 2, while the end record still
  // points at it.
  bad_dir[find_bytes(zip, "PK\1\2") + 2] = 'x';

  // The sizes are picked around the 22-byte end record: 21 bytes cannot hold one, and cutting 30
  // bytes removes it with 8 bytes of the directory. 70000 bytes exceed the 65557 (22 plus a
  // comment of at most 65535) in which an end record can lie.
  struct Case {
    std::string file;
    Reason want;
  } cases[] = {
      {path("good.zip"), {}},
      {path("report.docx"), {}},
      {path("empty.zip"), {}},
      {path("many.zip"), {}},
      {variant("sfx.zip", sfx), {}},  // data in front: the index sits right before its end
      {variant("tiny.xlsx", Blob(21, 'P')), kBrokenZipDir},
      {variant("cut.zip", Blob(zip.begin(), zip.end() - 30)), kBrokenZipDir},
      {variant("bad64.zip", bad64), kBrokenZipDir},
      {variant("baddir.pptx", bad_dir), kBrokenZipDir},
      {variant("nozip.zip", Blob(70000, 'a')), kBrokenZipDir},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reason_text(check_damaged_file(c.file, static_cast<uint8_t>(CheckKind::Zip))),
              reason_text(c.want))
        << c.file;
}

TEST_F(DamagedCorpus, RunCountsReadsAndStops) {
  // A sparse picture past the read limit is counted but never examined.
  const std::string huge = path("huge.png");
  {
    std::ofstream(huge).close();
    fs::resize_file(huge, kPictureReadLimit + 1);
  }
  // The second value is the id that comes back in a finding. Only paths are stored here, so the
  // cut files may be written afterwards, as long as that happens before the run.
  std::vector<DamagedCheckTarget> targets = {
      {path("good.png"), 1, 0},    {path("cut.png"), 2, 0},  {huge, 3, 0},
      {path("good.zip"), 4, 5},    {path("many.zip"), 5, 5}, {path("cut.zip"), 6, 5},
      {path("missing.png"), 7, 0},
  };
  // Make sure the damaged variants exist even when this test runs alone.
  const Blob png = read_blob(path("good.png"));
  write_blob(path("cut.png"), Blob(png.begin(), png.end() - 7));
  const Blob zip = read_blob(path("good.zip"));
  write_blob(path("cut.zip"), Blob(zip.begin(), zip.end() - 30));

  DamagedCheckJob job;
  std::vector<BrokenFinding> found = run_damage_check(targets, job, 4);
  // The oversized and the missing file count as done too, though neither gives a finding.
  EXPECT_EQ(job.done.load(), targets.size());
  // The oversized picture adds the limit itself, not its size of limit plus 1. The large archive
  // adds at most the tail limit, and the missing file adds nothing.
  const uint64_t want_bytes = png.size() + (png.size() - 7) + kPictureReadLimit + zip.size() +
                              std::min<uint64_t>(fs::file_size(path("many.zip")), kZipTailLimit) +
                              (zip.size() - 30);
  EXPECT_EQ(job.read_bytes.load(), want_bytes);
  // Keyed by id, so the comparison does not depend on the order in which findings arrive.
  std::map<NodeId, std::string> by_id;
  for (const BrokenFinding& f : found) by_id[f.id] = f.why_key;
  EXPECT_EQ(by_id, (std::map<NodeId, std::string>{{2, "broken.truncated"}, {6, "broken.zipDir"}}));

  DamagedCheckJob stopped;
  // Cancelled before the start, the run must neither report a finding nor count a file.
  stopped.cancel.store(true);
  EXPECT_TRUE(run_damage_check(targets, stopped, 4).empty());
  EXPECT_EQ(stopped.done.load(), 0u);
}

// Random damage of every good file: each check ends with a reason or none and never reads
// outside its bytes (the sanitizer build runs this too).
TEST_F(DamagedCorpus, RandomMutationsNeverCrash) {
  // A fixed seed repeats the same mutations on each run, so a failure can be reproduced as long as
  // the order of the draws is unchanged.
  std::mt19937 rng(20261227);
  const std::vector<std::string> pictures = {"good.png", "good.jpg",  "good.gif",
                                             "good.bmp", "good.webp", "good.tif"};
  const std::vector<std::string> archives = {"good.zip", "report.docx", "empty.zip"};
  // Takes its own copy and applies one of four changes: cut, overwrite, fill or insert. The
  // generator is captured by reference, so its state moves on between calls.
  auto mutate = [&](Blob b) {
    const int op = static_cast<int>(rng() % 4);
    if (b.empty()) return b;
    if (op == 0) {
      // The new size is at most one less than the old, so this branch really shortens the file.
      b.resize(rng() % b.size());
    } else if (op == 1) {
      for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i)
        b[rng() % b.size()] = static_cast<uint8_t>(rng());
    } else if (op == 2) {
      // Lengths and offsets are where a walker overruns: fill a run with 0xFF.
      const size_t at = rng() % b.size();
      // Stops at the end of the data: in 100 bytes with a start at 98, only bytes 98 and 99 are
      // filled.
      for (size_t i = at; i < std::min(b.size(), at + 4); ++i) b[i] = 0xFF;
    } else {
      const size_t at = rng() % b.size();
      Blob junk(1 + rng() % 64);
      for (uint8_t& c : junk) c = static_cast<uint8_t>(rng());
      b.insert(b.begin() + static_cast<long>(at), junk.begin(), junk.end());
    }
    return b;
  };
  // "none" belongs here because a mutation may leave a file that still passes, for example when a
  // byte is overwritten with its old value.
  const std::set<std::string> allowed = {"none", "broken.truncated", "broken.notType",
                                         "broken.damaged", "broken.zipDir"};
  size_t runs = 0;
  for (int round = 0; round < 400; ++round) {
    for (const std::string& f : pictures) {
      const Blob b = mutate(read_blob(path(f)));
      ASSERT_TRUE(allowed.count(reason_text(check_picture(b)))) << f;
      ++runs;
    }
    for (const std::string& f : archives) {
      const Blob b = mutate(read_blob(path(f)));
      ASSERT_TRUE(allowed.count(reason_text(check_zip_index(blob_reader(b), b.size())))) << f;
      ++runs;
    }
  }
  // 6 pictures and 3 archives in 400 rounds make 3600 checks, which proves that no list was empty.
  EXPECT_EQ(runs, 400u * 9);
}

// Needs no corpus, so it runs even where the tools of the fixture are absent.
TEST(DamagedBytes, EdgesOfTheWalkers) {
  EXPECT_EQ(reason_text(check_picture({})), "broken.truncated");
  const Blob ff = {0xFF, 0x0A, 0x00};
  EXPECT_EQ(reason_text(check_picture(ff)), "none");  // a JPEG XL codestream
  // The box claims 24 bytes and only 12 are present, yet recognising the format is enough for no
  // finding.
  const Blob iso = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'};
  EXPECT_EQ(reason_text(check_picture(iso)), "none");
  // Extra 0xFF bytes may pad the space before a marker code, so this reads as a start marker
  // followed directly by the end marker 0xD9.
  const Blob jpeg_fill = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD9};
  EXPECT_EQ(reason_text(check_jpeg(jpeg_fill)), "none");
  // A segment length counts its own two bytes, so 1 is below the smallest possible value of 2.
  const Blob jpeg_len = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01};
  EXPECT_EQ(reason_text(check_jpeg(jpeg_len)), "broken.truncated");
  // A PNG chunk claiming 4 GiB must not be summed into a wrapped offset.
  Blob png = {0x89, 'P',  'N', 'G', '\r', '\n', 0x1A, '\n', 0xFF, 0xFF,
              0xFF, 0xF8, 'I', 'H', 'D',  'R',  0,    0,    0,    0};
  // The length is 0xFFFFFFF8. With 8 bytes of signature, 8 of chunk header and 4 of checksum the
  // end is at 2^32 + 12, which in 32 bits would wrap to 12 and seem to lie inside this 20-byte
  // file.
  EXPECT_EQ(reason_text(check_png(png)), "broken.truncated");
  // A ZIP end record whose directory offset and size sum past 64 bits.
  Blob zip(22, 0);
  zip[0] = 'P', zip[1] = 'K', zip[2] = 5, zip[3] = 6;
  zip[10] = 1;
  // Bytes 12 to 15 hold the directory size and 16 to 19 its offset, lowest byte first. With the
  // next line they are 0xFFFFFFFF and 0xFFFFFFFE, far beyond a 22-byte file.
  for (int i = 12; i < 20; ++i) zip[i] = 0xFF;
  zip[16] = 0xFE;  // not the ZIP64 marker
  EXPECT_EQ(reason_text(check_zip_index(blob_reader(zip), zip.size())), "broken.zipDir");
  // A ZIP64 locator pointing past what can be positioned gives no finding.
  Blob z64(42, 0);
  z64[0] = 'P', z64[1] = 'K', z64[2] = 6, z64[3] = 7;
  // The locator takes the first 20 bytes, and its bytes 8 to 15 give the position of the ZIP64 end
  // record, here 2^64 - 1.
  for (int i = 8; i < 16; ++i) z64[i] = 0xFF;
  z64[20] = 'P', z64[21] = 'K', z64[22] = 5, z64[23] = 6;
  // An entry count of 0xFFFF in the classic record is the sign to look for the ZIP64 one, so
  // without it the locator might not be consulted.
  z64[30] = 0xFF, z64[31] = 0xFF;
  EXPECT_EQ(reason_text(check_zip_index(blob_reader(z64), z64.size())), "none");

  // A file that cannot be opened has neither a reason nor a length: being absent is not damage.
  FileCheck missing = check_file("/nonexistent/korvantel/x.png", 0);
  EXPECT_FALSE(missing.reason.has_value());
  EXPECT_FALSE(missing.length.has_value());
}

}  // namespace
}  // namespace kv
