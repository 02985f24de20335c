/*
 * Checks within a time limit whether a folder can be listed, and turns the result into a
 * translated message. check_folder_access starts a thread that runs the probe and leaves its
 * answer in a shared slot; the caller waits on that slot and gives up when the time is over. The
 * answer is one int: 0 for success, a negative constant for a wrong kind of path, or an errno
 * value that access_error_message words. The share helpers supply the server name for those
 * messages and help choose the time limit.
 */
#include "core/scan/access.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/frame/i18n.h"
#include "core/frame/runtime.h"
#include "core/os/fs.h"
#include "core/os/volumes.h"

namespace kv {
namespace {

// Negative, so that it cannot be mistaken for an errno value, which is positive on Linux.
constexpr int kNotFolder = -1;
// The path itself is a symbolic link: a walk never follows one, so neither does a scan root.
constexpr int kLinkRoot = -2;

// The probe a test put in place. Never destroyed: a stuck check thread may outlive main.
struct Probe {
  std::mutex mutex;
  std::function<int(const std::string&)> fn;
};
// The slot is created on first use, and a static local is initialized once even when several
// threads arrive together.
Probe& probe_slot() {
  static auto* p = new Probe;
  return *p;
}

int real_probe(const std::string& path) {
  auto info = os::path_info(path);
  // A failure without a code becomes EIO, because returning 0 would read as a listable folder.
  if (!info) return info.error().code ? info.error().code : EIO;
  if (info->is_link) return kLinkRoot;
  if (!info->is_dir) return kNotFolder;
  // Being a folder is not enough: opening it shows whether this user may list it.
  auto dir = os::open_dir(path);
  if (!dir) return dir.error().code ? dir.error().code : EIO;
  return 0;
}

std::string slashes_as_backslashes(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> split_server_share(std::string_view rest,
                                                                      char sep) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  // Empty pieces are skipped and the search ends after two: "srv\\share\dir" split at the
  // backslash gives "srv" and "share". With fewer than two pieces there is no result.
  while (pos <= rest.size() && pieces.size() < 2) {
    size_t end = rest.find(sep, pos);
    if (end == std::string_view::npos) end = rest.size();
    if (end > pos) pieces.emplace_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  return std::pair{pieces[0], pieces[1]};
}

// The server named in a message: the share's server, else the drive the path lies on.
std::string server_of(const std::string& path) {
  if (auto ss = unc_server_share(path)) return ss->first;
  if (auto ss = mount_server_share(path)) return ss->first;
  std::string drive = os::drive_root_of(path);
  return drive.empty() ? path : drive;
}

}  // namespace

bool is_unc_path(std::string_view path) {
  std::string p = slashes_as_backslashes(path);
  if (starts_with_ci(p, "\\\\?\\UNC\\")) return true;
  if (p.rfind("\\\\", 0) != 0) return false;
  if (p.size() < 4) return true;
  // Two leading separators also begin the "\\?\" and "\\.\" forms, which name no server; the
  // "\\?\UNC\" form was accepted above.
  return !(p.compare(2, 2, "?\\") == 0 || p.compare(2, 2, ".\\") == 0);
}

std::optional<std::pair<std::string, std::string>> unc_server_share(std::string_view path) {
  std::string p = slashes_as_backslashes(path);
  std::string_view rest;
  // The longer prefix, 8 characters, has to be tested first: it also starts with two backslashes,
  // and the second branch would take "?" for the server. `rest` points into p, and the split
  // copies its pieces into new strings.
  if (starts_with_ci(p, "\\\\?\\UNC\\"))
    rest = std::string_view(p).substr(8);
  else if (p.rfind("\\\\", 0) == 0)
    rest = std::string_view(p).substr(2);
  else
    return std::nullopt;
  return split_server_share(rest, '\\');
}

std::optional<std::pair<std::string, std::string>> mount_server_share(const std::string& path) {
  auto m = os::mount_of(path);
  if (!m || !os::is_network_fstype(m->fstype)) return std::nullopt;
  const std::string& src = m->source;
  if (src.rfind("//", 0) == 0) return split_server_share(std::string_view(src).substr(2), '/');
  // "srv:/export" gives "srv" and "/export"; a colon in first place would leave the server empty,
  // so it is not accepted.
  size_t colon = src.find(':');
  if (colon != std::string::npos && colon > 0)
    return std::pair{src.substr(0, colon), src.substr(colon + 1)};
  return std::nullopt;
}

uint64_t access_timeout_seconds(const std::string& path) {
  return is_unc_path(path) || os::is_network_path(path) ? 8 : 3;
}

std::string access_error_message(const std::string& path, const os::OsError& error) {
  switch (error.code) {
    case ENOENT:
    case ENOTDIR:
      return translate("acc.notFound", {{"path", path}});
    case EACCES:
    case EPERM:
      // A refusal on a share gets its own text, whether the share is visible in the path or only
      // through the mount.
      if (unc_server_share(path) || mount_server_share(path))
        return translate("acc.deniedShare", {{"path", path}});
      return translate("acc.denied", {{"path", path}});
    case ENOMEDIUM:
      return translate("acc.notReady", {{"path", path}});
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ESTALE:
      return translate("acc.noServer", {{"server", server_of(path)}});
    case EKEYEXPIRED:
    case ENOKEY:
    case EKEYREJECTED:
      return translate("acc.login", {{"server", server_of(path)}, {"path", path}});
    default:
      return translate("acc.other",
                       {{"path", path}, {"e", error.text}, {"code", std::to_string(error.code)}});
  }
}

std::expected<void, std::string> check_folder_access(const std::string& path, uint64_t seconds) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<int> answer;
  };
  // Shared ownership lets the caller return on a timeout while the thread still holds the slot it
  // will write to.
  auto slot = std::make_shared<Slot>();
  std::function<int(const std::string&)> probe;
  {
    std::lock_guard g(probe_slot().mutex);
    // The probe is copied under the lock, so a later set_access_probe does not change a check
    // already under way.
    probe = probe_slot().fn ? probe_slot().fn : real_probe;
  }
  try {
    // The thread owns its copy of the path and its end of the slot; when nobody waits any
    // more its late answer is dropped with the slot.
    rt::spawn_named("check-folder", [slot, path, probe] {
      int a = probe(path);
      std::lock_guard g(slot->m);
      slot->answer = a;
      slot->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(os::os_error(e.code().value()).text);
  }
  std::unique_lock lk(slot->m);
  // The predicate is tested before waiting, so an answer that came early is not missed. With 0
  // seconds an answer already there still counts; otherwise the message speaks of 1 second.
  if (!slot->cv.wait_for(lk, std::chrono::seconds(seconds),
                         [&] { return slot->answer.has_value(); })) {
    return std::unexpected(translate(
        "acc.timeout",
        {{"server", server_of(path)}, {"secs", std::to_string(seconds == 0 ? 1 : seconds)}}));
  }
  int a = *slot->answer;
  if (a == 0) return {};
  if (a == kNotFolder) return std::unexpected(translate("acc.isFile", {{"path", path}}));
  if (a == kLinkRoot)
    return std::unexpected(translate("err.scan", {{"path", path}, {"e", translate("err.notDir")}}));
  return std::unexpected(access_error_message(path, os::os_error(a)));
}

void set_access_probe(std::function<int(const std::string& path)> probe) {
  std::lock_guard g(probe_slot().mutex);
  probe_slot().fn = std::move(probe);
}

}  // namespace kv
