#include "core/frame/record_file.h"

#include <cerrno>
#include <filesystem>

#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/paths.h"

namespace kv {

RecordBytes load_record(const std::string& path) {
  auto text = os::read_file(path);
  if (text) return RecordBytes{RecordState::read, std::move(*text), {}};
  const int code = text.error().code;
  if (code == ENOENT || code == ENOTDIR) return RecordBytes{};
  return RecordBytes{RecordState::unreadable, {}, std::move(text.error())};
}

std::expected<void, os::OsError> save_record(const std::string& path, std::string_view bytes) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty())
    if (auto made = os::create_directories(folder); !made) return std::unexpected(made.error());
  return os::atomic_write(path, bytes);
}

std::expected<void, os::OsError> save_record(const std::string& path, std::string_view bytes,
                                             const RecordCheck& usable) {
  const RecordBytes old = load_record(path);
  // A folder in the record's place is not a record: it stays, and the save fails on it with the
  // system's reason, as a save without a check does. Only what could not be read may be one.
  bool damaged = old.state == RecordState::read && !usable(old.bytes);
  if (old.state == RecordState::unreadable) {
    auto info = os::path_info(path);
    damaged = !(info && info->is_dir && !info->is_link);
  }
  if (damaged) {
    // Never replacing: an earlier kept copy is the user's too. atomic_write's folder sync below
    // makes this rename durable with the new file.
    std::string aside = path + ".damaged";
    for (int n = 2;; ++n) {
      auto moved = os::rename_no_replace(path, aside);
      if (moved) break;
      if (moved.error().code != EEXIST || n > 1000) return std::unexpected(moved.error());
      aside = path + ".damaged-" + std::to_string(n);
    }
  }
  return save_record(path, bytes);
}

}  // namespace kv
