/*
 * Works out where a folder could be moved: one target for each suitable drive, with its path, free
 * space and the reason if it cannot be used. move_plan_of asks the PlanEnv for every fact about
 * drives and paths, and system_plan_env supplies the real answers; only the protection check goes
 * to the system directly. move_target_path picks the free name on each drive.
 */
#include "core/move/move_plan.h"

#include <algorithm>
#include <chrono>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/remove/protect.h"

namespace kv::move {
namespace {

// Keeps a folder directly under the root from becoming "//name".
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

PlanEnv system_plan_env() {
  PlanEnv e;
  e.drives = [] { return os::list_drive_roots(); };
  e.facts = [](const std::string& root) {
    // Waits at most two seconds for a drive, so one that does not answer cannot hold up the plan.
    return volume_info_with_timeout(root, std::chrono::milliseconds(2000));
  };
  e.same_volume = [](const std::string& a, const std::string& b) { return same_volume(a, b); };
  e.writable = [](const std::string& dir) {
    // The folder may not exist yet, so the nearest existing ancestor is asked instead.
    auto at = nearest_existing(dir);
    return at && os::can_write_into(*at);
  };
  e.exists = [](const std::string& p) { return os::exists(p, true) || os::exists(p, false); };
  e.drive_of = [](const std::string& p) { return os::drive_root_of(p); };
  return e;
}

// The configured base counts only when it is absolute and lies on this drive; otherwise a default
// folder on the drive is used. Taken names are numbered from 2: "Photos", "Photos (2)", "Photos
// (3)". The name is not reserved, so it may be taken later.
std::string move_target_path(const std::optional<std::string>& move_base, const std::string& drive,
                             const std::string& name, const PlanEnv& env) {
  std::string base;
  if (move_base && !move_base->empty() && (*move_base)[0] == '/' &&
      env.drive_of(*move_base) == drive)
    base = *move_base;
  else
    base = join(drive, "Korvantel moved folders");
  std::string candidate = join(base, name);
  for (uint64_t n = 2; env.exists(candidate); ++n)
    candidate = join(base, name + " (" + std::to_string(n) + ")");
  return candidate;
}

// A blocked folder still gets its targets listed; `blocked` and each target's `reason` are
// separate answers.
MovePlan move_plan_of(const PlanNode& node, const std::optional<std::string>& move_base,
                      const PlanEnv& env) {
  MovePlan plan;
  plan.path = lossy_utf8(node.path);
  plan.size = node.size;
  plan.alloc = node.alloc;
  plan.files = node.files;
  // Holes are neither copied nor read back, so the time and the room follow the allocation.
  plan.eta_secs = std::max<uint64_t>(1, node.alloc / kPlanBytesPerSecond);
  if (!node.folder) {
    plan.blocked = translate("mv.dirOnly");
  } else if (node.reparse) {
    plan.blocked = translate("mv.already");
  } else {
    auto penv = remove::system_protect_env();
    if (auto p = remove::protection_reason(node.path, remove::protected_roots(penv), penv))
      plan.blocked = translate("mv.protected", {{"reason", p->reason}});
  }
  // An absolute base limits the plan to the drive it lies on; a relative or empty one is ignored,
  // as in move_target_path.
  std::optional<std::string> base_drive;
  if (move_base && !move_base->empty() && (*move_base)[0] == '/')
    base_drive = env.drive_of(*move_base);
  const uint64_t need = node.alloc + kSpaceReserve;
  for (const auto& d : env.drives()) {
    if (d.kind != "fixed") continue;
    if (base_drive && d.letter != *base_drive) continue;
    if (env.same_volume(d.letter, node.path)) continue;
    VolumeInfo facts = env.facts(d.root);
    // A drive without facts is left out altogether, while one that is too full or not writable is
    // listed with its reason.
    if (!facts.ready) continue;
    MoveTarget t;
    t.drive = d.letter;
    t.label = facts.label;
    t.free = facts.free;
    t.dest_bytes = move_target_path(move_base, d.letter, node.name, env);
    t.dest = lossy_utf8(t.dest_bytes);
    auto slash = t.dest_bytes.find_last_of('/');
    // The parent of the target: "/mnt/d/x" gives "/mnt/d", and "/x" gives "/" rather than an empty
    // string.
    std::string base = slash == 0 ? "/" : t.dest_bytes.substr(0, slash);
    if (t.free < need)
      t.reason =
          translate("mv.noSpace", {{"gb", decimal_text(static_cast<double>(need) /
                                                       static_cast<double>(uint64_t{1} << 30))}});
    else if (!env.writable(base))
      t.reason = translate("mv.baseDenied");
    t.ok = !t.reason;
    plan.targets.push_back(std::move(t));
  }
  // Most free space first, whether or not the target is usable; equal ones keep the order in which
  // the drives were listed.
  std::stable_sort(plan.targets.begin(), plan.targets.end(),
                   [](const MoveTarget& a, const MoveTarget& b) { return a.free > b.free; });
  return plan;
}

}  // namespace kv::move
