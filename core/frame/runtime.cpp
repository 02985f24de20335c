#include "core/frame/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/os/priority.h"
#include "core/os/sys.h"

namespace kv::rt {
namespace {

// A queue served by threads. The fixed pool starts all its threads at once; the blocking
// pool starts one whenever a task arrives and no thread is idle, and lets idle ones go.
class Pool {
 public:
  Pool(std::string name, unsigned fixed) : name_(std::move(name)), fixed_(fixed) {
    for (unsigned i = 0; i < fixed_; ++i) start_thread(true);
  }

  void push(Task t) {
    std::unique_lock lk(m_);
    q_.push_back(std::move(t));
    // Idle threads count only once they wake, so several tasks pushed in a row would all fall
    // to the same idle thread and a blocked one would hold the others back: every queued task
    // needs an idle thread of its own.
    if (fixed_ == 0 && q_.size() > idle_) {
      start_thread(false);
    }
    cv_.notify_one();
  }

 private:
  void start_thread(bool permanent) {
    ++threads_;
    std::thread([this, permanent] { run(permanent); }).detach();
  }

  void run(bool permanent) {
    set_thread_name(name_);
    std::unique_lock lk(m_);
    for (;;) {
      while (q_.empty()) {
        ++idle_;
        if (permanent) {
          cv_.wait(lk);
          --idle_;
        } else {
          bool got = cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !q_.empty(); });
          --idle_;
          if (!got) {
            --threads_;
            return;
          }
        }
      }
      Task t = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      try {
        t();
      } catch (...) {
        // A failing task must not take the worker with it.
      }
      t = nullptr;
      lk.lock();
    }
  }

  std::string name_;
  unsigned fixed_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> q_;
  unsigned idle_ = 0;
  unsigned threads_ = 0;
};

unsigned fixed_workers() {
  unsigned n = kv::os::cpu_count();
  if (n < 2) n = 2;
  if (n > 16) n = 16;
  return n;
}

// Never destroyed: detached tasks may still run while the process exits.
Pool& workers() {
  static Pool* p = new Pool("kv-worker", fixed_workers());
  return *p;
}
Pool& blocking() {
  static Pool* p = new Pool("kv-blocking", 0);
  return *p;
}

}  // namespace

void spawn(Task task) { workers().push(std::move(task)); }
void spawn_blocking(Task task) { blocking().push(std::move(task)); }

void spawn_named(std::string name, Task task) {
  std::thread([name = std::move(name), task = std::move(task)] {
    set_thread_name(name);
    try {
      task();
    } catch (...) {}
  }).detach();
}

void set_thread_name(const std::string& name) { os::set_thread_name(name); }

unsigned worker_count() { return fixed_workers(); }

}  // namespace kv::rt
