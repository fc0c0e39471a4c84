#include "chunking/worker_pool.h"

namespace grainmere_host {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, i] { Work(i); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return queue_.empty(); });
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::Start(PoolJob* job, size_t count, bool first) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued first, so that a job that cannot be queued is left as it was
    // (not one that waits for items no worker will run).
    if (count != 0) {
      if (first)
        queue_.push_front(job);
      else
        queue_.push_back(job);
    }
    job->count_ = count;
    job->next_ = 0;
    job->finished_ = 0;
    if (count == 0) return;
  }
  // One worker is woken here; each worker that takes an item wakes the
  // next while items wait, so the starting thread pays for one wake-up.
  work_.notify_one();
}

void WorkerPool::Run(PoolJob* job, size_t count) {
  Start(job, count);
  Help(job);
}

void WorkerPool::Help(PoolJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (job->next_ < job->count_) {
    size_t item = job->next_++;
    if (job->next_ == job->count_) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == job) {
          queue_.erase(it);
          break;
        }
      }
    }
    lock.unlock();
    job->RunItem(item, threads());
    lock.lock();
    if (++job->finished_ == job->count_) finished_.notify_all();
  }
  finished_.wait(lock, [job] { return job->finished_ == job->count_; });
}

bool WorkerPool::Done(PoolJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  return job->finished_ == job->count_;
}

void WorkerPool::Wait(PoolJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [job] { return job->finished_ == job->count_; });
}

void WorkerPool::Work(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    PoolJob* job = queue_.front();
    size_t item = job->next_++;
    if (job->next_ == job->count_) queue_.pop_front();
    bool more = !queue_.empty();
    lock.unlock();
    if (more) work_.notify_one();
    job->RunItem(item, worker);
    lock.lock();
    if (++job->finished_ == job->count_) finished_.notify_all();
  }
}

}  // namespace grainmere_host
