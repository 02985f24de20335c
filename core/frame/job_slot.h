// The one process-wide place of a long job kind: it always holds a job (an idle one until the
// first start), and its lock is held only to look at or swap that job, never while the job is
// read, worked on or started. A job is any record with an atomic `cancel` flag.
#pragma once
#include <memory>
#include <mutex>

namespace kv {

template <class Job>
class JobSlot {
 public:
  // The job in the slot, shared: the caller reads it after the slot's lock is released.
  std::shared_ptr<Job> current() const {
    std::lock_guard lk(m_);
    return job_;
  }
  // Asks the job in the slot to stop and puts `next` in its place; returns the replaced job.
  std::shared_ptr<Job> replace(std::shared_ptr<Job> next) {
    std::lock_guard lk(m_);
    job_->cancel.store(true);
    std::swap(job_, next);
    return next;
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
