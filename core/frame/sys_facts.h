// Facts about the machine and its volumes for the page and the rest of the core. Volume
// queries can hang on a dead network mount, so each mount has one worker thread that runs
// them, and callers wait at most a time limit for its answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/volumes.h"

namespace kv {

struct SystemInfo {
  bool elevated = false;
  uint64_t cpus = 1;
  std::string os;            // the platform's name
  char sep = '/';            // the native path separator
  bool can_elevate = false;  // the program can restart itself with administrator rights
};
SystemInfo system_info();

struct VolumeInfo {
  std::string root;    // root form of the mount that holds the asked path
  std::string letter;  // letter form
  std::string label;
  std::string fs;
  std::string kind;
  uint64_t total = 0;
  uint64_t free = 0;
  uint32_t cluster = 0;
  bool ready = false;
  bool timed_out = false;
  // Bytes in use as df counts them: blocks the file system's reserve keeps for the
  // administrator count as neither used nor free, so total - free - used is that reserve.
  uint64_t used = 0;
};

// The facts of the volume that holds `path`, answered within about `timeout` however long the
// volume takes: a late answer gives the timed-out record (timed_out true, ready false, only
// root, letter and kind filled in). Every caller passes 2 seconds.
VolumeInfo volume_info_with_timeout(std::string_view path, std::chrono::milliseconds timeout);
// The blocking query that the workers run, for the mount point in letter form.
VolumeInfo query_volume(const std::string& mount_point);

// Replaces the volume calls that the workers make (tests use it to make a volume hang);
// an empty function restores the real ones.
using VolumeProbe = std::function<os::VolumeFacts(const std::string& mount_point)>;
void set_volume_probe(VolumeProbe probe);
// Number of volume workers started so far in this process.
uint64_t volume_workers_started();

}  // namespace kv
