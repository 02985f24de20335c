// Whether the update check runs and where its manifest comes from, and which addresses the
// updater may fetch at all.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/os/error.h"

namespace kv::update {

struct Settings {
  std::string source;  // the manifest address; empty when not set
  bool enabled = true;
};

struct SettingsView {
  bool available = false;
  bool enabled = true;
  std::string source;
};

std::string update_json_path();
// Never fails: anything wrong with the file gives the defaults.
Settings read_update_json(const std::string& path);
// The exact bytes of the file for these settings.
std::string update_json_text(const Settings& s);
std::expected<void, os::OsError> update_settings_write(const Settings& s);
std::expected<void, os::OsError> update_settings_write_to(const std::string& path,
                                                          const Settings& s);
// The stored settings with the source resolved: the stored one, else update-source.txt in the
// program folder, else the built-in address.
Settings update_source(const std::string& json_path, const std::optional<std::string>& program_dir,
                       const std::string& fallback);
Settings update_settings_read();
SettingsView update_settings_view();
// Stores the switch; keeps the source as the stored text had it.
std::expected<void, os::OsError> set_update_enabled(bool enabled);

// https, or http to the local host only; the failure is "upd.e.https".
std::expected<void, std::string> check_update_url(std::string_view url);

}  // namespace kv::update
