/*
 * Answers questions about the trash of the drive behind a root form, and empties it. The root is
 * first resolved to a mount point; the facts then come from a count made during the call or from
 * the last known figures, which a background thread brings up to date. A usable test hook replaces
 * the facts in both queries, but not in the warm-up or the emptying. The background counts share a
 * locked set of the mount points being counted.
 */
#include "core/remove/bin.h"

#include <cctype>
#include <mutex>
#include <set>
#include <system_error>

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/runtime.h"
#include "core/frame/test_hooks.h"
#include "core/os/trash.h"
#include "core/os/volumes.h"

namespace kv::remove {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<uint64_t> decimal(const std::string& s) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop cannot
  // overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The mount point a root form names, or none when it names no mount point: the trash is
// reached only through the mount table, never through a folder built from the text.
std::optional<std::string> mount_point_of_root(std::string_view root) {
  // "/home/" becomes "/home", while "/" keeps its single character.
  std::string mp(root);
  while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
  if (mp.empty() || mp[0] != '/') return std::nullopt;
  auto m = os::mount_of(mp);
  if (!m || m->mount_point != mp) return std::nullopt;
  return mp;
}

// The fixed facts of the test hook, when it is set.
std::optional<BinInfo> hooked_bin_info() {
  auto hook = test_hook("KORVANTEL_TEST_BIN");
  if (!hook) return std::nullopt;
  // "1000, 5000" gives 1000 bytes and a capacity of 5000; a text without a comma leaves the real
  // facts in use.
  auto comma = hook->find(',');
  if (comma == std::string::npos) return std::nullopt;
  BinInfo b;
  b.items = 30;
  b.bytes = decimal(trim(hook->substr(0, comma))).value_or(0);
  b.capacity = decimal(trim(hook->substr(comma + 1)));
  return b;
}

BinInfo bin_info(const os::TrashFacts& f) {
  BinInfo b;
  b.items = f.items;
  b.bytes = f.bytes;
  b.disabled = f.disabled;
  return b;
}

void count_in_background(const std::string& mount_point) {
  static std::mutex mutex;
  static auto* running = new std::set<std::string>;  // never destroyed: the counts are detached
  {
    std::lock_guard g(mutex);
    if (!running->insert(mount_point).second) return;
  }
  try {
    rt::spawn_named("trash-facts", [mount_point] {
      // The count runs outside the lock, so counts of other mount points can start meanwhile. The
      // entry is erased afterwards, which lets a later count of this one begin.
      os::trash_facts(mount_point);
      std::lock_guard g(mutex);
      running->erase(mount_point);
    });
  } catch (const std::system_error& e) {
    log_line("recycle-bin", "no count of the trash of " + mount_point + ": " + e.what());
    // No thread was started that would erase the entry, and leaving it would make later counts of
    // this mount point be skipped.
    std::lock_guard g(mutex);
    running->erase(mount_point);
  }
}

}  // namespace

BinInfo recycle_bin_info_of(std::string_view root) {
  if (auto hooked = hooked_bin_info()) return *hooked;
  auto mp = mount_point_of_root(root);
  if (!mp) return {};
  return bin_info(os::trash_facts(*mp));
}

BinInfo plan_bin_info_of(std::string_view root) {
  if (auto hooked = hooked_bin_info()) return *hooked;
  auto mp = mount_point_of_root(root);
  if (!mp) return {};
  auto f = os::trash_facts_known(*mp);
  // The figures in hand are returned even when they are out of date; the new count serves a later
  // call.
  if (!f.current) count_in_background(*mp);
  return bin_info(f);
}

void warm_bin_facts(std::string_view root) {
  if (auto mp = mount_point_of_root(root)) count_in_background(*mp);
}

std::expected<void, std::string> empty_recycle_bin(std::string_view root) {
  log_line("recycle-bin", "empty " + std::string(root));
  auto mp = mount_point_of_root(root);
  if (!mp)
    return std::unexpected(translate("bin.emptyFailed", {{"hr", os::os_error(EINVAL).text}}));
  if (auto r = os::trash_empty(*mp); !r)
    return std::unexpected(translate("bin.emptyFailed", {{"hr", r.error().text}}));
  return {};
}

}  // namespace kv::remove
