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

}  // namespace kv
