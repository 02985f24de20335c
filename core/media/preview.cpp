/*
 * Builds the preview of a file according to its kind. file_preview_kind derives a kind from a
 * name, while make_preview goes by the kind its target carries: text is read by text_preview, a
 * video is probed with the ffmpeg tools, and other kinds keep their basic figures. text_preview
 * reads one capped block from the start of the file, has decode_text_preview turn it into UTF-8,
 * and copies lines up to a limit. The encoding tests run from the surest sign to the loosest, so
 * their order matters.
 */
#include "core/media/preview.h"

#include <algorithm>
#include <array>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/os/fs.h"
#include "core/os/text_codec.h"

namespace kv::media {
namespace {

constexpr std::array<std::string_view, 6> kPictureExts = {"png",  "jpg", "jpeg",
                                                          "webp", "bmp", "gif"};
constexpr std::array<std::string_view, 11> kVideoExts = {"mp4", "mkv", "mov", "webm", "avi", "m4v",
                                                         "wmv", "flv", "mpg", "mpeg", "ts"};
// Names such as .env and .gitignore match here because the text after their last dot is the rest
// of the name.
constexpr std::array<std::string_view, 54> kTextExts = {
    "txt",  "md",   "log",   "json",   "jsonl", "csv",       "tsv", "xml",        "yml",
    "yaml", "toml", "ini",   "cfg",    "conf",  "py",        "rs",  "js",         "mjs",
    "tsx",  "jsx",  "html",  "htm",    "css",   "scss",      "c",   "h",          "cpp",
    "hpp",  "cs",   "java",  "kt",     "go",    "rb",        "php", "sh",         "bat",
    "cmd",  "ps1",  "sql",   "srt",    "vtt",   "lua",       "gd",  "shader",     "glsl",
    "hlsl", "meta", "asset", "prefab", "unity", "gitignore", "env", "properties", "gradle"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  // Compares exactly, so ext must already be lower case and without its dot.
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Length of one well-formed UTF-8 sequence at the start of `s`: its length when whole, 0 when
// ill-formed, and -1 when the bytes end while the sequence is still well-formed so far.
int utf8_sequence(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // A lower second byte would be an overlong form of a shorter sequence; the F0 case below is
    // alike.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    // Reached after the earlier bytes passed, so E4 B8 at the end gives -1, while E4 41 gives 0.
    if (static_cast<size_t>(i) >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    // The narrowed range applies to the second byte; later ones take the full 80 to BF.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// The length of the valid UTF-8 text, or none when the bytes are not valid UTF-8; a sequence
// cut off by the end of the bytes is left out of the length.
std::optional<size_t> valid_utf8_length(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const int n = utf8_sequence(s.substr(i));
    if (n == 0) return std::nullopt;
    // For "a" followed by E4 B8 this returns 1, which lets text cut by the preview's byte cap
    // still count as UTF-8.
    if (n < 0) return i;
    i += static_cast<size_t>(n);
  }
  return i;
}

// Checks nothing: cp must be at most 0x10FFFF and no surrogate, which utf16_lossy ensures by
// replacing lone halves.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_lossy(std::string_view bytes, bool little) {
  std::vector<uint16_t> units;
  units.reserve(bytes.size() / 2);
  // An odd last byte, as a cut at the cap can leave, is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<uint16_t>(little ? (b << 8) | a : (a << 8) | b));
  }
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half gives ten bits: D83D DE00 is 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step
      // below skips the low half.
      append_utf8(0x10000 + ((uint32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A half without its partner, including a high one at the very end, becomes the replacement
      // character.
      append_utf8(0xFFFD, out);
    } else {
      append_utf8(u, out);
    }
  }
  return out;
}

std::string encoding_label(TextEncoding e) {
  switch (e) {
    case TextEncoding::Utf8:
      return "UTF-8";
    case TextEncoding::Utf16:
      return "UTF-16";
    case TextEncoding::Big5:
      return "Big5";
    case TextEncoding::Unknown:
      return translate("pv.unknownEnc");
    case TextEncoding::Binary:
      break;
  }
  return "";
}

}  // namespace

std::string_view preview_kind_name(PreviewKind k) {
  switch (k) {
    case PreviewKind::Image:
      return "image";
    case PreviewKind::Text:
      return "text";
    case PreviewKind::Video:
      return "video";
    case PreviewKind::Other:
      break;
  }
  return "other";
}

PreviewKind file_preview_kind(std::string_view name) {
  const size_t dot = name.rfind('.');
  std::string ext;
  // Without a dot ext stays empty and matches no list, so Makefile ends as Other.
  if (dot != std::string_view::npos) {
    ext.assign(name.substr(dot + 1));
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (listed(kPictureExts, ext)) return PreviewKind::Image;
  if (listed(kVideoExts, ext)) return PreviewKind::Video;
  if (listed(kTextExts, ext)) return PreviewKind::Text;
  // Comes after the lists, so .bashrc is text but a file named .png is still a picture.
  if (!name.empty() && name.front() == '.') return PreviewKind::Text;
  return PreviewKind::Other;
}

DecodedText decode_text_preview(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return {lossy_utf8(bytes.substr(3)), TextEncoding::Utf8};
  // Must precede the zero-byte test, because UTF-16 text in Latin letters is full of zero bytes
  // and would pass for binary.
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF"))
    return {utf16_lossy(bytes.substr(2), bytes[0] == '\xFF'), TextEncoding::Utf16};
  // A zero byte beyond the first 8192 does not make the file binary.
  if (bytes.substr(0, 8192).find('\0') != std::string_view::npos) return {"", TextEncoding::Binary};
  // Plain ASCII and empty input end here too. A sequence cut off at the end is left out of the
  // text.
  if (auto n = valid_utf8_length(bytes))
    return {std::string(bytes.substr(0, *n)), TextEncoding::Utf8};
  if (auto big5 = os::big5_to_utf8(bytes)) return {std::move(*big5), TextEncoding::Big5};
  // A second try without the last byte, which may be the first half of a two-byte character cut at
  // the cap. The subtraction cannot wrap, since empty input has already returned as UTF-8.
  if (auto big5 = os::big5_to_utf8(bytes.substr(0, bytes.size() - 1)))
    return {std::move(*big5), TextEncoding::Big5};
  return {lossy_utf8(bytes), TextEncoding::Unknown};
}

std::expected<TextPreview, os::OsError> text_preview(const std::string& path, size_t most_lines) {
  auto f = os::open_read(path);
  if (!f) return std::unexpected(f.error());
  const uint64_t length = f->size();
  // Read up to the cap even past the length taken at the open: a log may have grown since.
  std::string bytes(kPreviewBytes, '\0');
  auto got = f->read_at(0, bytes.data(), bytes.size());
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);

  DecodedText d = decode_text_preview(bytes);
  TextPreview out;
  out.encoding = encoding_label(d.encoding);
  if (d.binary()) {
    out.binary = true;
    return out;
  }
  std::string_view rest = d.text;
  uint64_t kept = 0;
  bool more = false;
  while (!rest.empty()) {
    // Tested while text remains, so a file with exactly most_lines lines is not marked as cut,
    // even when it ends in a newline.
    if (kept == most_lines) {
      more = true;
      break;
    }
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Drops the CR of a CRLF ending; a CR on a last line without a newline stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The separator goes before every line but the first: "a\r\n\nb\n" gives "a\n\nb" and a count
    // of 3.
    if (kept) out.text.push_back('\n');
    out.text.append(line);
    ++kept;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  out.lines = kept;
  // Compares raw bytes read with the file's length, not the decoded text, whose size differs after
  // conversion.
  out.truncated = more || bytes.size() < length;
  return out;
}

Preview make_preview(const PreviewTarget& t, std::optional<std::string_view> ffmpeg_dir) {
  // Filled by position, so the order must follow the fields of Preview.
  Preview p{t.kind, t.path, t.name, t.size, t.mtime, std::nullopt, std::nullopt, std::nullopt};
  // Anything but a plain file returns here without being opened.
  if (!t.plain_file) return p;
  if (t.kind == PreviewKind::Text) {
    // path_bytes opens the file, while path goes into the preview. A read failure becomes a note,
    // so the caller still gets a preview.
    auto text = text_preview(t.path_bytes, kPreviewLines);
    if (text)
      p.text = std::move(*text);
    else
      p.note = translate("err.read", {{"e", text.error().text}});
  } else if (t.kind == PreviewKind::Video) {
    auto tools = find_ffmpeg(ffmpeg_dir);
    if (!tools)
      p.note = translate("pv.needFfmpeg");
    else
      p.video = probe_video(*tools, t.path_bytes);
  }
  return p;
}

}  // namespace kv::media
