/*
 * Turns a trashed item's path into the text of its record and reads such text back into a path and
 * a time. On writing, record_text shortens the path against the top folder, percent-encodes it and
 * adds the current local time. On reading, parse_record undoes these steps in reverse, so the same
 * topdir has to be given both times for a relative path to come back right.
 */
#include "core/os/linux/trash_record.h"

#include <algorithm>
#include <ctime>
#include <sstream>

#include "core/os/linux/trash_folders.h"
#include "core/os/trash.h"

namespace kv::os {

// Works on bytes, not characters: a space becomes %20 and a UTF-8 é becomes %C3%A9. The slash is
// kept so that the path's structure stays readable. The loop variable is unsigned because a
// negative char would index outside the digit table.
std::string trash_path_encode(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::expected<std::string, OsError> trash_path_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two hex digits after the sign, so "a%4" fails the whole decode with EINVAL
    // instead of giving a partial path.
    if (i + 2 >= text.size() || val(text[i + 1]) < 0 || val(text[i + 2]) < 0)
      return std::unexpected(os_error(EINVAL));
    out.push_back(static_cast<char>(val(text[i + 1]) * 16 + val(text[i + 2])));
    i += 2;
  }
  return out;
}

namespace trash {
namespace {

// The freedesktop rules give the deletion date in local time, without a zone.
std::string deletion_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::optional<std::string> item_of_record(std::string_view info_name) {
  // With <=, a name that is just the extension is refused too, as it would stand for an empty item
  // name.
  if (info_name.size() <= kInfoExt.size() || !info_name.ends_with(kInfoExt)) return std::nullopt;
  return std::string(info_name.substr(0, info_name.size() - kInfoExt.size()));
}

std::string record_text(const std::string& path, const std::string& topdir) {
  std::string recorded = path;
  // With topdir "/mnt/usb" (8 characters), "/mnt/usb/a b" is cut at 9 and recorded as "a%20b". The
  // root already ends in its slash, so there just one character goes.
  if (!topdir.empty() && lexically_under(path, topdir))
    recorded = topdir == "/" ? path.substr(1) : path.substr(topdir.size() + 1);
  return "[Trash Info]\nPath=" + trash_path_encode(recorded) +
         "\nDeletionDate=" + deletion_date_now() + "\n";
}

std::optional<Record> parse_record(std::string_view text, const std::string& topdir) {
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = false;
  std::optional<std::string> path;
  int64_t when = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      header = line == "[Trash Info]";
      continue;
    }
    if (!header) continue;
    // The first path that decodes to something non-empty wins; a broken or empty one leaves room
    // for a later line.
    if (line.starts_with("Path=") && !path) {
      if (auto p = trash_path_decode(std::string_view(line).substr(5)); p && !p->empty()) path = *p;
    } else if (line.starts_with("DeletionDate=")) {
      std::tm tm{};
      // Makes mktime work out whether daylight saving applied on that date, as the text carries no
      // zone.
      tm.tm_isdst = -1;
      const char* end = ::strptime(line.c_str() + 13, "%Y-%m-%dT%H:%M:%S", &tm);
      // The clamp turns mktime's -1 on failure, and dates before 1970, into 0.
      if (end) when = std::max<int64_t>(0, static_cast<int64_t>(std::mktime(&tm)));
    }
  }
  if (!path) return std::nullopt;
  if ((*path)[0] != '/') {
    if (topdir.empty()) return std::nullopt;
    *path = join(topdir, *path);
  }
  return Record{std::move(*path), when};
}

}  // namespace trash
}  // namespace kv::os
