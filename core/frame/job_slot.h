// The one process-wide place of a long job kind: it always holds a job (an idle one until the
// first start), and its lock is held only to look at or swap that job, never while the job is
// read, worked on or started. A job is any record with atomic `cancel` and `running` flags.
//
// The order that keeps a status whole: a job enters the slot already running, so no reader
// sees it as not begun, however late its worker starts; its worker stores the result before it
// clears `running`; and a status reads `running` once, before the result (view() does), so a
// job seen stopped is always seen with its result.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

// What a job keeps of its run for the pollers: whether it runs, and its last result. The result
// is stored before `running` clears, so a poller that sees the job stopped finds its result.
template <class Result>
class JobRecord {
 public:
  std::atomic<bool> running{false};

  void finish(Result r) {
    {
      std::lock_guard g(m_);
      result_ = std::move(r);
    }
    running.store(false);
  }
  std::optional<Result> result() const {
    std::lock_guard g(m_);
    return result_;
  }
  // Runs `fn` on the result (none before the job finished) under the record's lock, for a
  // reader that must not copy a large result. `fn` may take the index lock; the worker takes
  // no lock while it holds this one.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::lock_guard g(m_);
    return std::forward<Fn>(fn)(std::as_const(result_));
  }

 private:
  mutable std::mutex m_;
  std::optional<Result> result_;
};

// A result and the time its run took, for a job whose result has no field of its own for it.
template <class T>
struct Timed {
  T value;
  double elapsed_ms = 0;
};

template <class Job>
struct JobView {
  std::shared_ptr<Job> job;
  bool running = false;  // read before anything else of the job
};

template <class Job>
class JobSlot {
 public:
  // The job in the slot, shared: the caller reads it after the slot's lock is released.
  std::shared_ptr<Job> current() const {
    std::lock_guard lk(m_);
    return job_;
  }
  // The job in the slot and whether it runs, for a status: read its result after this.
  JobView<Job> view() const {
    std::shared_ptr<Job> job = current();
    const bool running = job->running.load();
    return {std::move(job), running};
  }
  // Marks `next` running, asks the job in the slot to stop and puts `next` in its place;
  // returns the replaced job.
  std::shared_ptr<Job> replace(std::shared_ptr<Job> next) {
    next->running.store(true);
    std::lock_guard lk(m_);
    job_->cancel.store(true);
    std::swap(job_, next);
    return next;
  }
  // Puts `next` in the slot unless the job there runs, in one hold of the lock; for a job whose
  // runs may not overlap (it has a `running` flag).
  bool try_start(std::shared_ptr<Job> next) {
    std::lock_guard lk(m_);
    if (job_->running.load()) return false;
    job_ = std::move(next);
    return true;
  }
  // Asks the job in the slot to stop; the job stays, with its counters and result.
  void cancel() {
    std::lock_guard lk(m_);
    job_->cancel.store(true);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<Job> job_ = std::make_shared<Job>();
};

}  // namespace kv
