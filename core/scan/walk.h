// The parallel folder walk: one pool job per folder, every job appending its folder's entries
// into the one tree of the scan state.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/os/volumes.h"
#include "core/scan/exclude.h"
#include "core/scan/scan_state.h"

namespace kv {

struct WalkOptions {
  uint64_t threads = 0;  // 0: the walk chooses
  std::shared_ptr<const ExclusionFilter> filter;
  uint32_t rate = 0;  // folder listings started per second at most; 0 no limit
  // The media kind of the root's drive when the caller has looked it up already.
  std::optional<os::MediaKind> media;
  // The root lies inside a build or tool cache (a refresh of a folder below node_modules), so
  // everything below it is filed as developer cache, as a walk from higher up would file it.
  bool in_cache = false;
};

struct ScanSummary {
  std::string root;
  os::MediaKind storage = os::MediaKind::Unknown;
  uint64_t files = 0, folders = 0, bytes = 0, allocated = 0, errors = 0;
  double elapsed_ms = 0;
  uint64_t threads = 0;
  uint64_t nodes = 0;
  uint64_t memory_bytes = 0;
  uint64_t folders_listed = 0;
  double folders_per_sec = 0;
  double throttled_ms = 0;
  bool cancelled = false;
};

// The display form of a scan root: absolute, lexically normal, no trailing separator except
// on "/". Links are not resolved, so the scan stays on the path the user typed.
std::expected<std::string, std::string> normalize_scan_root(const std::string& path);

// A fresh state for a scan of `path`: the tree holds only the pending root. Fails with the
// system's text, or "Not a folder" for a file or a link.
// A root longer than the name field keeps only its first 1,023 bytes as its node name (the
// refresh of a deep folder grafts the children and drops that name); a scan start refuses
// such roots itself.
std::expected<std::shared_ptr<ScanState>, std::string> new_scan_state(const std::string& path);
// The same for a root already in the form normalize_scan_root gives.
std::expected<std::shared_ptr<ScanState>, std::string> scan_state_for_root(const std::string& root);

// Whether a walk that starts at the folder starts inside a build or tool cache, from the names
// of the folder, its ancestors and their neighbours, as the walk from the root decided it.
bool folder_in_build_cache(const Tree& tree, NodeId folder);

// Walks the state's root to its end (or until `cancel`), then finalizes the tree and sets
// `done`. Runs on the calling thread; the pool lives only for the call.
ScanSummary walk_tree(const std::shared_ptr<ScanState>& state, const WalkOptions& options);

// Tests only: a failure to inject when the walk opens the folder at `path` (an errno value),
// or 0 to open it normally. Passing an empty function removes the hook.
void set_walk_open_fault(std::function<int(const std::string& path)> fault);

// The media kind of the drive that holds the path; tests may fix it.
os::MediaKind scan_media_kind(const std::string& path);
void set_media_kind_override(std::function<os::MediaKind(const std::string&)> fn);

}  // namespace kv
