/*
 * Decides where the stored data lives and, at startup, moves it from the folder's former name to
 * the current one. An environment override wins over both names and switches the move off. The
 * move takes an inventory of files, bytes and JSON records before and after the rename, and tries
 * to put the folder back when the two differ. Its outcome becomes a notice kept for the rest of
 * the process. A path taken from data_dir() before the startup move can be out of date after it.
 */
#include "core/frame/data_dir.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/frame/i18n.h"
#include "core/frame/json_reader.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/paths.h"

namespace kv {
namespace {

constexpr const char* kCurrentName = "Korvantel";
constexpr const char* kFormerName = "kv-marlhoft";

std::string join(const std::string& base, const char* name) {
  return (std::filesystem::path(base) / name).string();
}

std::optional<std::string> non_empty_env(const char* name) {
  auto v = os::env_value(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Accepts "a.JSON" but neither "a.json.bak" nor a file named just ".json", whose dot at position 0
// begins the name instead of an extension.
bool has_json_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  const char* want = "json";
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

std::string display(const std::string& path) { return lossy_utf8(path); }

// Null until the first notice is set, then never changed or freed, so readers can copy from it
// without a lock.
std::atomic<const DataMoveNotice*> g_notice{nullptr};

}  // namespace

// A variable set to an empty string counts as unset, so the second name is tried after an empty
// first one.
std::optional<std::string> data_dir_override() {
  if (auto v = non_empty_env("KORVANTEL_DATA_DIR")) return v;
  return non_empty_env("KV_MARLHOFT_DATA_DIR");
}

std::pair<std::string, std::string> data_dir_candidates() {
  std::string base = os::data_base();
  return {join(base, kFormerName), join(base, kCurrentName)};
}

// Anything at the current name wins, even beside a former folder; the former one is used only if
// it is a directory. With neither present the answer is the current name, which is not created
// here.
std::string default_data_dir() {
  auto [old_dir, new_dir] = data_dir_candidates();
  if (os::exists(new_dir, true)) return new_dir;
  if (os::is_directory(old_dir)) return old_dir;
  return new_dir;
}

std::string data_dir() {
  if (auto o = data_dir_override()) return *o;
  return default_data_dir();
}

// An array counts its elements and a larger object its keys, so {"a": 1, "b": 2, "c": 3} gives 3,
// while a lone value gives 1. Text that does not parse gives 0, as an empty array does; `parsed`
// tells the two apart.
uint64_t json_record_count(std::string_view text, bool* parsed) {
  auto doc = read_json(text, JsonRules{.repeat = Repeat::keep_last});
  if (parsed) *parsed = doc.has_value();
  if (!doc) return 0;
  const json& j = doc->value;
  if (j.is_array()) return j.size();
  if (j.is_object()) {
    if (j.size() <= 2) {
      // A small wrapper object ({"version": 1, "items": [...]}) counts the items of its
      // first array, keys taken in ascending order.
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys)
        if (j[k].is_array()) return j[k].size();
    }
    return j.size();
  }
  return 1;
}

// Walks with its own stack instead of recursion. One folder that cannot be opened or listed fails
// the whole inventory, since a partial count could not confirm a move.
std::expected<DataInventory, os::OsError> inventory_data_dir(const std::string& dir) {
  DataInventory inv;
  // (absolute path, path relative to dir)
  std::vector<std::pair<std::string, std::string>> stack{{dir, ""}};
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below reuse or reallocate the stack's storage.
    auto [abs, rel] = std::move(stack.back());
    stack.pop_back();
    // The folder itself is opened through a link, as the existence tests before the move follow
    // one; links found inside it are counted, never followed.
    auto d = os::open_dir(rel.empty() ? abs + "/." : abs);
    if (!d) return std::unexpected(d.error());
    struct Seen {
      std::string name;
      bool folder;
      uint64_t size;
    };
    std::vector<Seen> entries;
    auto listed = os::list_dir(*d, [&](const os::DirEntry& e) {
      entries.push_back({std::string(e.name), e.folder && e.reparse == os::Reparse::None, e.size});
    });
    if (!listed) return std::unexpected(listed.error());
    for (auto& e : entries) {
      std::string child_abs = abs + "/" + e.name;
      std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.folder) {
        stack.emplace_back(std::move(child_abs), std::move(child_rel));
        continue;
      }
      ++inv.files;
      inv.bytes += e.size;
      if (!has_json_extension(e.name)) continue;
      auto text = os::read_file(child_abs);
      if (!text) {
        // The file still counts; only its records are unknown, which the comparison shows.
        log_line("data", "cannot read " + display(child_abs) + ": " + text.error().text);
        continue;
      }
      bool parsed = false;
      uint64_t n = json_record_count(*text, &parsed);
      // Keyed by the path below `dir`, so that inventories taken under the old and the new name
      // can be equal. A file that does not parse gets no entry, which differs from an entry of 0.
      if (parsed) inv.records[child_rel] = n;
    }
  }
  return inv;
}

std::string summarize_data_dir(const DataInventory& inv) {
  std::string s = translate("mig.files", {{"count", std::to_string(inv.files)}});
  for (const auto& [k, v] : inv.records)
    s += translate("mig.kind", {{"k", k}, {"v", std::to_string(v)}});
  return s;
}

MigrationOps default_migration_ops() {
  return MigrationOps{
      [](const std::string& from, const std::string& to) {
        return os::rename_no_replace(from, to);
      },
      [](const std::string& dir) { return inventory_data_dir(dir); },
  };
}

// Does nothing when the new name is taken or the old folder is missing, so a run after a
// successful move ends at the first test.
MigrationOutcome migrate_data_dir(const std::string& old_dir, const std::string& new_dir,
                                  const MigrationOps& ops) {
  if (os::exists(new_dir, true)) return MigrationNothing{};
  if (!os::is_directory(old_dir)) return MigrationNothing{};
  auto before = ops.inventory(old_dir);
  if (!before) return MigrationFailed{translate("mig.cantReadOld", {{"e", before.error().text}})};
  // Nothing has been changed before this rename, so its failure needs no undoing.
  if (auto r = ops.rename(old_dir, new_dir); !r) {
    std::string why = os::is_in_use_error(r.error()) ? translate("mig.inUse") : r.error().text;
    return MigrationFailed{translate("mig.cantMove", {{"why", why}})};
  }
  auto after = ops.inventory(new_dir);
  if (after && *after == *before) return MigrationMoved{std::move(*after)};
  std::string reason = after ? translate("mig.countDiff", {{"before", summarize_data_dir(*before)},
                                                           {"after", summarize_data_dir(*after)}})
                             : translate("mig.cantReadNew", {{"e", after.error().text}});
  // The counts differ or could not be taken, so the folder goes back to its old name. If that
  // fails too, the message names the new path, where the data now lies.
  if (auto back = ops.rename(new_dir, old_dir); !back)
    return MigrationFailed{translate(
        "mig.leftIn", {{"what", reason}, {"path", display(new_dir)}, {"e", back.error().text}})};
  return MigrationFailed{std::move(reason)};
}

std::optional<DataMoveNotice> migrate_data_dir_at_startup(const MigrationOps& ops) {
  if (data_dir_override()) return std::nullopt;
  auto [old_dir, new_dir] = data_dir_candidates();
  auto outcome = migrate_data_dir(old_dir, new_dir, ops);
  std::optional<DataMoveNotice> notice;
  if (auto* moved = std::get_if<MigrationMoved>(&outcome)) {
    log_line("data", "moved " + display(old_dir) + " -> " + display(new_dir) + " (" +
                         summarize_data_dir(moved->inventory) + ")");
    notice = DataMoveNotice{
        "moved", translate("data.moved", {{"path", display(new_dir)},
                                          {"count", std::to_string(moved->inventory.files)}})};
  } else if (auto* failed = std::get_if<MigrationFailed>(&outcome)) {
    log_line("data", "move failed: " + failed->reason);
    notice = DataMoveNotice{"failed", translate("data.notMoved", {{"why", failed->reason},
                                                                  {"path", display(old_dir)}})};
  }
  // When there was nothing to move, no notice is set and the single slot stays free.
  if (notice) set_data_move_notice(*notice);
  return notice;
}

DataMoveNotice data_move_notice() {
  const DataMoveNotice* n = g_notice.load(std::memory_order_acquire);
  return n ? *n : DataMoveNotice{};
}

// The first notice wins: a later one is deleted and false returned. The exchange's release pairs
// with the acquire load in data_move_notice, so a reader that sees the pointer also sees the
// finished strings.
bool set_data_move_notice(DataMoveNotice n) {
  auto* fresh = new DataMoveNotice(std::move(n));  // kept for the life of the process
  const DataMoveNotice* expected = nullptr;
  if (g_notice.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

}  // namespace kv
