#include "core/frame/sys_facts.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/os/path_style.h"
#include "core/os/sys.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// One call's answer slot; the caller may have stopped waiting when the worker fills it.
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  std::optional<VolumeInfo> value;
  bool worker_gone = false;
};

struct Request {
  Clock::time_point deadline;
  std::shared_ptr<Reply> reply;
};

// The request channel of one worker. The table's entry is the sending end; closing it ends the
// worker at its next receive.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Request> queue;
  bool closed = false;  // no more senders
  bool ended = false;   // the worker has stopped

  bool send(Request r) {
    std::lock_guard lk(m);
    if (ended) return false;
    queue.push_back(std::move(r));
    cv.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lk(m);
    closed = true;
    cv.notify_all();
  }
};

struct Workers {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Channel>> table;  // mount point -> sending end
};
Workers& workers() {
  static auto* w = new Workers;  // never destroyed: workers may outlive main
  return *w;
}

struct ProbeSlot {
  std::mutex m;
  VolumeProbe fn;
};
ProbeSlot& probe_slot() {
  static auto* s = new ProbeSlot;  // never destroyed, like the workers that read it
  return *s;
}
std::atomic<uint64_t> g_started{0};

os::VolumeFacts probe(const std::string& mount_point) {
  VolumeProbe p;
  {
    std::lock_guard lk(probe_slot().m);
    p = probe_slot().fn;
  }
  return p ? p(mount_point) : os::volume_facts(mount_point);
}

std::string root_form(const std::string& mount_point) {
  return mount_point == "/" ? mount_point : mount_point + "/";
}

// The mount point (letter form) that answers for a path; "" when the path names no place.
std::string mount_point_of(std::string_view path) { return os::drive_root_of(path); }

void worker_loop(std::shared_ptr<Channel> ch, std::string mount_point) {
  for (;;) {
    Request r;
    {
      std::unique_lock lk(ch->m);
      ch->cv.wait(lk, [&] { return ch->closed || !ch->queue.empty(); });
      if (ch->queue.empty()) {
        ch->ended = true;
        return;
      }
      r = std::move(ch->queue.front());
      ch->queue.pop_front();
    }
    // Its caller has given up: skip it rather than start a query nobody waits for.
    if (Clock::now() >= r.deadline) continue;
    VolumeInfo v = query_volume(mount_point);
    std::lock_guard lk(r.reply->m);
    r.reply->value = std::move(v);
    r.reply->cv.notify_all();
  }
}

std::shared_ptr<Channel> start_worker(const std::string& mount_point) {
  auto ch = std::make_shared<Channel>();
  try {
    std::thread(worker_loop, ch, mount_point).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  g_started.fetch_add(1, std::memory_order_relaxed);
  return ch;
}

VolumeInfo timed_out_record(const std::string& mount_point, std::string_view asked) {
  VolumeInfo v;
  if (mount_point.empty()) {
    v.root = std::string(asked);
    v.letter = std::string(asked);
  } else {
    v.root = root_form(mount_point);
    v.letter = mount_point;
    v.kind = os::drive_kind_of(mount_point);
  }
  if (v.kind.empty()) v.kind = "unknown";
  v.timed_out = true;
  return v;
}

}  // namespace

SystemInfo system_info() {
  SystemInfo s;
  s.elevated = os::is_elevated();
  unsigned n = os::cpu_count();
  s.cpus = n == 0 ? 1 : n;
  s.os = std::string(os::platform_name());
  s.sep = kNativeStyle.sep;
  s.can_elevate = os::can_restart_elevated();
  return s;
}

VolumeInfo query_volume(const std::string& mount_point) {
  VolumeInfo v;
  v.root = root_form(mount_point);
  v.letter = mount_point;
  v.kind = os::drive_kind_of(mount_point);
  os::VolumeFacts f = probe(mount_point);
  v.ready = f.ready;
  if (f.ready) {
    v.label = f.label;
    v.fs = f.fs;
    v.total = f.total;
    v.free = f.free;
    v.used = f.used;
    v.cluster = f.cluster;
  }
  return v;
}

VolumeInfo volume_info_with_timeout(std::string_view path, std::chrono::milliseconds timeout) {
  std::string mp = mount_point_of(path);
  if (mp.empty()) {
    // Not an absolute path: no volume to ask.
    VolumeInfo v;
    v.root = std::string(path);
    v.letter = std::string(path);
    v.kind = "unknown";
    return v;
  }
  auto reply = std::make_shared<Reply>();
  Request req{Clock::now() + timeout, reply};
  auto& w = workers();
  bool sent = false;
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    bool present;
    {
      std::lock_guard lk(w.m);
      present = w.table.count(mp) != 0;
    }
    if (!present) {
      auto fresh = start_worker(mp);  // never under the table's lock
      if (fresh) {
        std::lock_guard lk(w.m);
        auto [it, inserted] = w.table.emplace(mp, fresh);
        if (!inserted) fresh->close();  // another caller won; this worker ends at once
      }
    }
    std::lock_guard lk(w.m);
    auto it = w.table.find(mp);
    if (it == w.table.end()) continue;
    if (it->second->send(req)) {
      sent = true;
    } else {
      w.table.erase(it);
    }
  }
  if (!sent) return timed_out_record(mp, path);
  std::unique_lock lk(reply->m);
  if (!reply->cv.wait_for(lk, timeout, [&] { return reply->value.has_value(); }))
    return timed_out_record(mp, path);
  return std::move(*reply->value);
}

void set_volume_probe(VolumeProbe p) {
  std::lock_guard lk(probe_slot().m);
  probe_slot().fn = std::move(p);
}

uint64_t volume_workers_started() { return g_started.load(std::memory_order_relaxed); }

}  // namespace kv
