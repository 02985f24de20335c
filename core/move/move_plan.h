// Where a folder could be moved: its size from the index, whether it may be moved at all, and
// the other local volumes with their free space and the exact folder it would land in. The
// plan only reads; the move computes the destination again when it starts.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/sys_facts.h"
#include "core/os/volumes.h"

namespace kv::move {

struct MoveTarget {
  std::string drive;  // letter form: the mount point
  std::string label;
  uint64_t free = 0;
  std::string dest;  // display form
  bool ok = false;
  std::optional<std::string> reason;
  std::string dest_bytes;  // the exact path, for the move itself
};

struct MovePlan {
  std::string path;  // display form
  uint64_t size = 0;
  uint64_t alloc = 0;  // the space it takes on disk: what a target needs room for
  uint64_t files = 0;
  uint64_t eta_secs = 1;
  std::optional<std::string> blocked;
  std::vector<MoveTarget> targets;
};

// What the plan reads of the folder's node, under the index lock.
struct PlanNode {
  std::string path;  // exact bytes
  std::string name;  // exact bytes
  uint64_t size = 0;
  uint64_t alloc = 0;
  uint64_t files = 0;
  bool folder = false;
  bool reparse = false;
};

// The drives and facts the plan asks for; tests stand in for them.
struct PlanEnv {
  std::function<std::vector<os::DriveEntry>()> drives;
  std::function<VolumeInfo(const std::string& root)> facts;
  std::function<bool(const std::string& a, const std::string& b)> same_volume;
  std::function<bool(const std::string& dir)> writable;  // the nearest existing ancestor
  std::function<bool(const std::string& path)> exists;
  std::function<std::string(const std::string& path)> drive_of;  // letter form
};
PlanEnv system_plan_env();

inline constexpr uint64_t kPlanBytesPerSecond = 157286400;

MovePlan move_plan_of(const PlanNode& node, const std::optional<std::string>& move_base,
                      const PlanEnv& env);

// The folder the move would create on the drive (letter form): the move base when it lies on
// that drive, else "<mount>/Korvantel moved folders", joined with the name; the first of
// "name", "name (2)", "name (3)", ... that does not exist.
std::string move_target_path(const std::optional<std::string>& move_base, const std::string& drive,
                             const std::string& name, const PlanEnv& env);

}  // namespace kv::move
