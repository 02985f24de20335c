// The update check's offer and the install: download into a fresh run folder, size and
// signature checks, then the hand-over to a copy of the program in helper mode.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/update/manifest.h"
#include "core/update/minisign.h"

namespace kv::update {

inline constexpr const char* kInstallerName = "Korvantel-setup.run";
inline constexpr const char* kHelperName = "Korvantel-update-helper";

// The release the last check offered, kept for the install.
class UpdateSlot {
 public:
  std::optional<UpdateInfo> get() const;
  void set(std::optional<UpdateInfo> info);

 private:
  mutable std::mutex mu_;
  std::optional<UpdateInfo> info_;
};
UpdateSlot& update_slot();

// The offered release, if newer than `current`; failures are translated texts.
std::expected<std::optional<UpdateInfo>, std::string> fetch_update_info(std::string_view source,
                                                                        std::string_view current);
// The check as the command runs it: nothing when switched off; failures only logged.
std::optional<UpdateInfo> run_update_check();

std::expected<std::string, std::string> make_run_folder(const std::string& update_dir);

// The path of the verified installer, made executable only once it passed. A file that fails
// a check is removed with its run folder.
std::expected<std::string, std::string> download_update(
    const UpdateInfo& release, std::string_view current, const std::vector<std::string>& keys,
    const std::string& update_dir, const std::function<void(uint64_t)>& progress);

// The hash a prehashed signature signs, the installer read piece by piece; "upd.e.tooBig" past
// the download limit.
std::expected<Prehash, std::string> installer_prehash(const std::string& file);
// The signed release must be the program's installer, of the offered version (the manifest is
// not signed, the signature is), and newer than the running program.
std::expected<void, std::string> check_signed_release(const SignedRelease& s,
                                                      std::string_view offered,
                                                      std::string_view current);

// Where the program is to be started after the install: itself when it runs from an
// installed copy (one with "uninstall.sh" beside it), else the per-user installed program.
std::string target_program(const std::string& self);

// The whole install up to the start of the helper; the caller then ends the program.
// `progress` gets (done, total) of the download.
std::expected<void, std::string> update_install(
    const std::vector<std::string>& keys, const std::vector<std::string>& program_args,
    const std::function<void(uint64_t, std::optional<uint64_t>)>& progress);

}  // namespace kv::update
