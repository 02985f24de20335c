// The preview's kinds, text decoding and the start of text files.
#include "core/media/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "support/temp_env.h"

namespace kv {
namespace {

using media::PreviewKind;
using media::TextEncoding;

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(Preview, KindsByNameAlone) {
  struct Case {
    const char* name;
    PreviewKind kind;
  } cases[] = {
      {"Makefile", PreviewKind::Other},     {".gitignore", PreviewKind::Text},
      {".editorconfig", PreviewKind::Text}, {"README.MD", PreviewKind::Text},
      {"clip.TS", PreviewKind::Video},      {"archive.tar.gz", PreviewKind::Other},
      {"photo.JPEG", PreviewKind::Image},   {"notes.txt", PreviewKind::Text},
      {"a.heic", PreviewKind::Other},       {"a.avif", PreviewKind::Other},
      {"a.tiff", PreviewKind::Other},       {"a.CR2", PreviewKind::Other},
      {"a.dng", PreviewKind::Other},        {"trailing.", PreviewKind::Other},
      {"Ä.TXT", PreviewKind::Text},         {"x.Mp4", PreviewKind::Video},
  };
  for (const auto& c : cases) EXPECT_EQ(media::file_preview_kind(c.name), c.kind) << c.name;
}

TEST(Preview, TextDecodingByMarkThenContent) {
  set_current_language(Language::En);
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    TextEncoding enc;
    std::string text;
  } cases[] = {
      {"", TextEncoding::Utf8, ""},
      {"\xEF\xBB\xBFok\xFFz", TextEncoding::Utf8, "ok" + fffd + "z"},
      // UTF-16 with a mark is text although it holds zero bytes; an odd last byte is dropped
      // and an unpaired surrogate becomes U+FFFD.
      {std::string("\xFF\xFEh\0i\0\x00\xD8!\0X", 11), TextEncoding::Utf16, "hi" + fffd + "!"},
      {std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), TextEncoding::Utf16, "h\xF0\x9F\x98\x80"},
      {std::string("h\0i\0", 4), TextEncoding::Binary, ""},
      {"gr\xC3\xBC\xC3\x9F", TextEncoding::Utf8, "gr\xC3\xBC\xC3\x9F"},
      // Cut inside the last character: the part before it.
      {"ab\xE4\xB8", TextEncoding::Utf8, "ab"},
      {"\xA4\xA4\xA4\xE5", TextEncoding::Big5, "\xE4\xB8\xAD\xE6\x96\x87"},
      // Big5 cut inside its last character decodes on the second try.
      {"\xA4\xA4\xA4\xE5\xA4", TextEncoding::Big5, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"a\xFF\xFF"
       "b",
       TextEncoding::Unknown, "a" + fffd + fffd + "b"},
  };
  for (const auto& c : cases) {
    auto d = media::decode_text_preview(c.bytes);
    EXPECT_EQ(d.encoding, c.enc) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.bytes);
  }
  // A zero byte past the first 8192 does not make a file binary.
  std::string late(9000, 'a');
  late[8500] = '\0';
  EXPECT_EQ(media::decode_text_preview(late).encoding, TextEncoding::Utf8);
}

TEST(Preview, TextStartLinesTruncationAndReadFailures) {
  set_current_language(Language::En);
  kvtest::TempEnv env;
  std::string lines300, lines200;
  for (int i = 0; i < 300; ++i) lines300 += "line " + std::to_string(i) + "\n";
  for (int i = 0; i < 200; ++i) lines200 += "l\n";
  // A long log whose 256 KiB cut falls inside a three-byte character.
  std::string log(262143, 'x');
  log += "\xE4\xB8\xAD";
  log += std::string(1 << 20, 'y');
  // Big5 whose cut falls between the two bytes of a character.
  std::string big5;
  while (big5.size() < 262142) big5 += "\xA4\xA4";
  big5 +=
      "a\xA4\xA4"
      "tail";

  struct Case {
    const char* name;
    std::string bytes;
    uint64_t lines;
    bool truncated;
    bool binary;
    const char* encoding;
    std::optional<std::string> text = std::nullopt;
  } cases[] = {
      {"empty.txt", "", 0, false, false, "UTF-8", ""},
      {"300.txt", lines300, 200, true, false, "UTF-8"},
      {"200.txt", lines200, 200, false, false, "UTF-8"},
      {"crlf.txt", "a\r\nb\r\n\r\nc\r", 4, false, false, "UTF-8", "a\nb\n\nc\r"},
      {"big.log", log, 1, true, false, "UTF-8", std::string(262143, 'x')},
      {"big5.txt", big5, 1, true, false, "Big5"},
      {"bin.txt",
       std::string("\x7F"
                   "ELF\0\0",
                   6),
       0, false, true, "", ""},
      {"odd.txt",
       "a\xFF\xFF"
       "b",
       1, false, false, "Unknown (shown as UTF-8)"},
  };
  for (const auto& c : cases) {
    const std::string path = env.path(std::string("tmp/") + c.name);
    write(path, c.bytes);
    auto p = media::text_preview(path, media::kPreviewLines);
    ASSERT_TRUE(p) << c.name << ": " << p.error().text;
    EXPECT_EQ(p->lines, c.lines) << c.name;
    EXPECT_EQ(p->truncated, c.truncated) << c.name;
    EXPECT_EQ(p->binary, c.binary) << c.name;
    EXPECT_EQ(p->encoding, c.encoding) << c.name;
    if (std::string_view(c.name) == "300.txt") {
      EXPECT_EQ(p->text.substr(0, 14), "line 0\nline 1\n");
      EXPECT_EQ(p->text.substr(p->text.size() - 8), "line 199");
    }
    EXPECT_TRUE(!c.text || p->text == *c.text) << c.name;
  }

  // Neither a FIFO under a text name nor a folder is opened for reading: both fail at once.
  const std::string fifo = env.path("tmp/notes.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(media::text_preview(fifo, media::kPreviewLines));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(media::text_preview(env.path("tmp"), media::kPreviewLines));
  auto missing = media::text_preview(env.path("tmp/missing.txt"), media::kPreviewLines);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // In the preview a read failure is a note, not a failure of the whole answer.
  media::PreviewTarget t{
      PreviewKind::Text, true, env.path("tmp/missing.txt"), "p", "missing.txt", 0, 0};
  auto pv = media::make_preview(t, std::nullopt);
  EXPECT_FALSE(pv.text);
  ASSERT_TRUE(pv.note);
  EXPECT_EQ(pv.note->rfind("Could not read it: ", 0), 0u) << *pv.note;
  // Items that may not be opened get nothing read, whatever their name says.
  t.path_bytes = fifo;
  t.plain_file = false;
  pv = media::make_preview(t, std::nullopt);
  EXPECT_FALSE(pv.text);
  EXPECT_FALSE(pv.note);
}

}  // namespace
}  // namespace kv
