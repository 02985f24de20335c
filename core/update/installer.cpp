/*
 * Takes an update from the check to the started helper. A check leaves its offer in the shared
 * slot, and the install picks it up there, downloads into a run folder of its own and verifies the
 * file before making it executable. A copy of the running program is then started as the helper,
 * which runs the installer and restarts the program. Because the manifest is unsigned, acceptance
 * rests on the signature and the file name and version signed with it. Failures after the run
 * folder is made remove it again.
 */
#include "core/update/installer.h"

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/frame/about.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/text_case.h"
#include "core/os/entries.h"
#include "core/os/file_copy.h"
#include "core/os/fs.h"
#include "core/os/paths.h"
#include "core/os/private_dir.h"
#include "core/os/procs.h"
#include "core/update/fetch.h"
#include "core/update/helper.h"
#include "core/update/minisign.h"
#include "core/update/update_settings.h"
#include "core/update/version.h"

namespace kv::update {
namespace {

// Quotes each argument for the log, so that spaces and empty arguments stay visible: a and b"c
// become ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

// Hands out a copy, so the caller can go on using the release after another check has replaced it.
std::optional<UpdateInfo> UpdateSlot::get() const {
  std::lock_guard lock(mu_);
  return info_;
}
void UpdateSlot::set(std::optional<UpdateInfo> info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}
UpdateSlot& update_slot() {
  static auto* slot = new UpdateSlot();  // never destroyed: detached threads may use it at exit
  return *slot;
}

// Has three outcomes: an error, an empty value when nothing newer is offered, or the release. The
// download address is checked only for a newer version, so a bad address on an old release is no
// error.
std::expected<std::optional<UpdateInfo>, std::string> fetch_update_info(std::string_view source,
                                                                        std::string_view current) {
  auto body = fetch(source, kManifestSeconds, kManifestLimit);
  if (!body) return std::unexpected(body.error());
  auto info = parse_manifest(*body);
  if (!info) return std::unexpected(info.error());
  if (!*info || !is_newer_version((*info)->version, current)) return std::optional<UpdateInfo>();
  if (auto ok = check_update_url((*info)->url); !ok) return std::unexpected(ok.error());
  return info;
}

std::optional<UpdateInfo> run_update_check() {
  Settings s = update_settings_read();
  if (!s.enabled) return std::nullopt;
  // Starts as a success with no release, so a blank source ends as "up to date" without any
  // request.
  std::expected<std::optional<UpdateInfo>, std::string> r = std::optional<UpdateInfo>();
  if (!trim_unicode_space(s.source).empty()) r = fetch_update_info(s.source, build_version());
  if (!r) {
    log_line("update", "check failed quietly: " + r.error());
    return std::nullopt;
  }
  log_line("update", "check: " + (*r ? (*r)->version + " available" : std::string("up to date")));
  // Reached only by a check that succeeded: "up to date" clears an earlier offer, while a failed
  // or disabled check leaves it in place.
  update_slot().set(*r);
  return *r;
}

// The name must keep the process id before the first dash, as in "412-1700000000000000000-0":
// clean_update_dir reads it to spare the folders of processes still alive.
std::expected<std::string, std::string> make_run_folder(const std::string& dir) {
  if (dir.empty()) return std::unexpected(translate("upd.e.mkdir"));
  if (auto made = os::ensure_private_dir(dir); !made) return std::unexpected(made.error().text);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string stem =
      dir + "/" + std::to_string(os::current_pid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-";
  for (int n = 0; n < 100; ++n) {
    std::string path = stem + std::to_string(n);
    auto made = os::make_private_dir(path);
    if (made) return path;
    // Only a name already taken is worth another number; any other error would come back on each
    // try.
    if (made.error().code != EEXIST) return std::unexpected(made.error().text);
  }
  return std::unexpected(translate("upd.e.mkdir"));
}

std::expected<std::string, std::string> download_update(
    const UpdateInfo& r, std::string_view current, const std::vector<std::string>& keys,
    const std::string& dir, const std::function<void(uint64_t)>& progress) {
  // Version and address are checked again here, before a folder is made, because the release is
  // passed in and need not come from fetch_update_info.
  if (!is_newer_version(r.version, current))
    return std::unexpected(
        translate("upd.e.notNewer", {{"v", r.version}, {"current", std::string(current)}}));
  if (auto ok = check_update_url(r.url); !ok) return std::unexpected(ok.error());
  auto made = make_run_folder(dir);
  if (!made) return std::unexpected(made.error());
  const std::string& run = *made;
  std::string file = run + "/" + kInstallerName;
  // On failure fetch has already removed its file, so the empty folder is all that is left to
  // clear.
  if (auto got = fetch(r.url, kInstallerSeconds, kInstallerLimit, file, progress); !got) {
    (void)os::remove_empty_dir(run);
    return std::unexpected(got.error());
  }
  // The file goes first, since the folder can only be removed once it is empty.
  auto refuse = [&](std::string why) -> std::expected<std::string, std::string> {
    (void)os::remove_file(file);
    (void)os::remove_empty_dir(run);
    return std::unexpected(std::move(why));
  };
  auto hash = installer_prehash(file);
  if (!hash) return refuse(hash.error());
  auto signed_as = verify_with_keys(*hash, r.signature, keys);
  if (!signed_as) return refuse(signed_as.error());
  if (auto ok = check_signed_release(*signed_as, r.version, current); !ok)
    return refuse(ok.error());
  // Comes last, so the file is made executable only after its signature, name and version have
  // been accepted.
  if (auto x = os::make_executable(file); !x) return refuse(x.error().text);
  return file;
}

// Hashes piece by piece, so an installer near the limit is not held in memory whole. A file of
// exactly 209715200 bytes still passes.
std::expected<Prehash, std::string> installer_prehash(const std::string& file) {
  auto f = os::open_read(file);
  if (!f) return std::unexpected(f.error().text);
  if (f->size() > kInstallerLimit) return std::unexpected(translate("upd.e.tooBig"));
  Prehasher h;
  uint64_t at = 0;
  auto read = os::read_pieces(*f, [&](std::string_view piece) {
    at += piece.size();
    // A file that grows after its size was read is measured by what was read.
    if (at > kInstallerLimit) return false;
    h.update(piece);
    return true;
  });
  if (!read) return std::unexpected(read.error().text);
  // The callback stops the reading for one reason, the size limit, so a stop means too big.
  if (read->stopped) return std::unexpected(translate("upd.e.tooBig"));
  return h.finish();
}

std::expected<void, std::string> check_signed_release(const SignedRelease& s,
                                                      std::string_view offered,
                                                      std::string_view current) {
  if (s.file != kInstallerName)
    return std::unexpected(translate("upd.e.sigFile", {{"file", s.file}}));
  // The manifest is not signed: only the version inside the signature says what the file is.
  auto sv = parse_version(s.version);
  auto ov = parse_version(offered);
  // Versions are compared as parsed, and one that cannot be parsed is refused. With 2.0.0 offered,
  // a file signed as 1.9.0 fails here even though its signature is valid.
  if (!sv || !ov || compare_versions(*sv, *ov) != std::strong_ordering::equal)
    return std::unexpected(
        translate("upd.e.sigVersion", {{"signed", s.version}, {"v", std::string(offered)}}));
  if (!is_newer_version(s.version, current))
    return std::unexpected(
        translate("upd.e.notNewer", {{"v", s.version}, {"current", std::string(current)}}));
  return {};
}

// Picks the program the helper starts after the installer. With uninstall.sh beside it, the
// running program counts as installed and is its own target; a copy run from elsewhere leads to
// the one below the home folder.
std::string target_program(const std::string& self) {
  auto dir = std::filesystem::path(self).parent_path();
  if (os::exists((dir / "uninstall.sh").string(), false)) return self;
  return os::home_dir() + "/.local/lib/korvantel/korvantel";
}

std::expected<void, std::string> update_install(
    const std::vector<std::string>& keys, const std::vector<std::string>& program_args,
    const std::function<void(uint64_t, std::optional<uint64_t>)>& progress) {
  auto release = update_slot().get();
  if (!release) return std::unexpected(translate("upd.none"));
  std::string dir = update_dir();
  // The total is only for display: without an announced length the callback gets an empty total
  // and the download goes on.
  std::optional<uint64_t> total = content_length(release->url);
  auto installer = download_update(*release, build_version(), keys, dir,
                                   [&](uint64_t done) { progress(done, total); });
  if (!installer) {
    log_line("update", "refused: " + installer.error());
    return std::unexpected(
        translate(is_signature_error(installer.error()) ? "upd.badSig" : "upd.failed",
                  {{"e", installer.error()}}));
  }
  log_line("update", "verified " + *installer + "; starting installer");
  auto self = os::program_path();
  if (!self) return std::unexpected(self.error().text);
  std::string target = target_program(*self);
  std::string run = std::filesystem::path(*installer).parent_path().string();
  // The helper runs from the run folder, so the target's own file is not the one executing while
  // the installer works.
  std::string helper = run + "/" + kHelperName;
  if (auto copied = os::copy_program(*self, helper); !copied) {
    (void)os::remove_tree(run);
    return std::unexpected(translate("upd.prepare", {{"e", copied.error().text}}));
  }
  auto args = update_helper_args(*installer, target, program_args);
  log_line("update", "helper " + helper + " " + debug_list(args));
  // Success means only that the helper was started. The run folder then stays, because the helper
  // and the installer both run from it; a later update_dir_cleanup can remove it.
  if (auto started = start_hand_over(helper, args); !started) {
    (void)os::remove_tree(run);
    return std::unexpected(translate("upd.startInstaller", {{"e", started.error().text}}));
  }
  return {};
}

}  // namespace kv::update
