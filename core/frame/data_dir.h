// The data folder: where it is, its one-time move from the former name, the notice of that
// move for the page, and the gate of the test hooks.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/os/error.h"

namespace kv {

// KORVANTEL_DATA_DIR, else KV_MARLHOFT_DATA_DIR; an empty value counts as unset.
std::optional<std::string> data_dir_override();
// The folder below the base: the current name, or the former one while only that exists.
std::string default_data_dir();
// The data folder in force, worked out anew at each call; it is not created here.
std::string data_dir();
// (former folder, current folder), both below the base.
std::pair<std::string, std::string> data_dir_candidates();

struct DataInventory {
  uint64_t files = 0;  // entries that are not folders, links included
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> records;  // JSON file (relative, "/"-separated) -> records
  bool operator==(const DataInventory&) const = default;
};
// Walks the folder; the first listing error ends it.
std::expected<DataInventory, os::OsError> inventory_data_dir(const std::string& dir);
// "12 files; history.json 40; tags.json 3" in the language in force.
std::string summarize_data_dir(const DataInventory& inv);
// The records of one JSON value, as the inventory counts them.
uint64_t json_record_count(std::string_view text, bool* parsed = nullptr);

struct MigrationNothing {};
struct MigrationMoved {
  DataInventory inventory;
};
struct MigrationFailed {
  std::string reason;  // translated
};
using MigrationOutcome = std::variant<MigrationNothing, MigrationMoved, MigrationFailed>;

// The file-system steps of the move, replaceable so that tests can make them fail.
struct MigrationOps {
  std::function<std::expected<void, os::OsError>(const std::string& from, const std::string& to)>
      rename;
  std::function<std::expected<DataInventory, os::OsError>(const std::string& dir)> inventory;
};
MigrationOps default_migration_ops();

MigrationOutcome migrate_data_dir(const std::string& old_dir, const std::string& new_dir,
                                  const MigrationOps& ops = default_migration_ops());
struct DataMoveNotice {
  std::string kind;  // "moved", "failed", or "" when none was written
  std::string message;
};

// Start-up's move: only without an override; logs the outcome and writes the notice.
// Returns the notice it wrote, if any.
std::optional<DataMoveNotice> migrate_data_dir_at_startup(
    const MigrationOps& ops = default_migration_ops());

// The notice, or an empty one. Written at most once per process.
DataMoveNotice data_move_notice();
// Stores the notice unless one was stored before; true when this call stored it.
bool set_data_move_notice(DataMoveNotice n);

}  // namespace kv
