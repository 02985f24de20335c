// The page's JSON of the frame's records: launch options, system and drive facts, the data
// notice and the network-scan limits, each with its keys in the order the page reads them.
#pragma once
#include <vector>

#include "core/frame/data_dir.h"
#include "core/frame/json.h"
#include "core/frame/launch_options.h"
#include "core/frame/low_load.h"
#include "core/frame/sys_facts.h"
#include "core/os/volumes.h"

namespace kv {

// scan, theme, lang, onboarding, simulateNetwork, moveBase, exportDir, mft.
json launch_options_json(const LaunchOptions& o);
// elevated, cpus, os, sep, canElevate.
json system_info_json(const SystemInfo& s);
// One {root, letter, kind} per drive.
json drive_roots_json(const std::vector<os::DriveEntry>& drives);
// root, letter, label, fs, kind, total, free, cluster, ready, timedOut.
json volume_info_json(const VolumeInfo& v);
// kind, message.
json data_notice_json(const DataMoveNotice& n);
// threads, rate.
json low_load_json(const LowLoadSettings& s);

}  // namespace kv
