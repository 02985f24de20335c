/*
 * Turns the frame's records into JSON objects, one builder per record, mostly by copying members
 * under the page's key names. Each builder fills a fresh value from a const reference and shares
 * no state, so they can be called in any order. Optional members go through `or_null`, which keeps
 * their key present when they are empty.
 */
#include "app/frame_json.h"

namespace kv {
json launch_options_json(const LaunchOptions& o) {
  json j = json::object();
  j["scan"] = or_null(o.scan);
  j["theme"] = or_null(o.theme);
  j["lang"] = or_null(o.lang);
  j["onboarding"] = or_null(o.onboarding);
  j["simulateNetwork"] = o.simulate_network;
  j["moveBase"] = or_null(o.move_base);
  j["exportDir"] = or_null(o.export_dir);
  j["mft"] = o.mft;
  return j;
}

json system_info_json(const SystemInfo& s) {
  json j = json::object();
  j["elevated"] = s.elevated;
  j["cpus"] = s.cpus;
  j["os"] = s.os;
  // A bare char would be stored in JSON as its number, so it is wrapped in a one-character string
  // and reaches the page as text.
  j["sep"] = std::string(1, s.sep);
  j["canElevate"] = s.can_elevate;
  return j;
}

json drive_roots_json(const std::vector<os::DriveEntry>& drives) {
  json a = json::array();
  for (const auto& d : drives) {
    json j = json::object();
    j["root"] = d.root;
    j["letter"] = d.letter;
    j["kind"] = d.kind;
    a.push_back(std::move(j));
  }
  return a;
}

json volume_info_json(const VolumeInfo& v) {
  json j = json::object();
  j["root"] = v.root;
  j["letter"] = v.letter;
  j["label"] = v.label;
  j["fs"] = v.fs;
  j["kind"] = v.kind;
  j["total"] = v.total;
  j["free"] = v.free;
  j["used"] = v.used;
  j["cluster"] = v.cluster;
  j["ready"] = v.ready;
  j["timedOut"] = v.timed_out;
  return j;
}

json data_notice_json(const DataMoveNotice& n) {
  json j = json::object();
  j["kind"] = n.kind;
  j["message"] = n.message;
  return j;
}

json low_load_json(const LowLoadSettings& s) {
  json j = json::object();
  j["threads"] = s.threads;
  j["rate"] = s.rate;
  return j;
}

}  // namespace kv
