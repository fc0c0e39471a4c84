// A fixed set of worker threads that run the items of jobs: each job is a
// number of independent items, run in any order on any worker; jobs are
// started in the order they were given, unless one asks to go first. The
// store's writers hand it the hashing and compressing of their chunks.
#ifndef GRAINMERE_CHUNKING_WORKER_POOL_H_
#define GRAINMERE_CHUNKING_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace grainmere_host {

// One job: items [0, count) for the pool to run. The owner keeps it alive
// and unchanged from Start until Wait returned (or Done said true).
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // Runs item `item` on worker `worker` (0 <= worker < the pool's
  // threads()). Called on a worker thread; must not throw.
  virtual void RunItem(size_t item, unsigned worker) = 0;

 private:
  friend class WorkerPool;
  size_t count_ = 0;     // items of the current run
  size_t next_ = 0;      // the next item to hand out
  size_t finished_ = 0;  // items that have run
};

// Thread-safe: any thread may start and wait for jobs.
class WorkerPool {
 public:
  // Starts `threads` (at least 1) workers.
  explicit WorkerPool(unsigned threads);
  // Waits for the jobs started and ends the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  // Queues `count` items of `job` (a job with no items is done at once),
  // after the jobs waiting, or with `first` before them. The job must not
  // be running already. Throws std::bad_alloc when it cannot be queued;
  // the job is then left as it was.
  void Start(PoolJob* job, size_t count, bool first = false);
  // As Start, and the calling thread runs items of `job` too (as worker
  // threads(), one past the pool's own), then blocks until every item has
  // run. For short jobs whose caller would otherwise only wait.
  void Run(PoolJob* job, size_t count);
  // For a job started with Start: the calling thread runs the items of it
  // that no worker has taken yet (as worker threads()), then blocks until
  // every item has run.
  void Help(PoolJob* job);
  // True once every item of `job`'s last Start has run.
  bool Done(PoolJob* job);
  // Blocks until every item of `job`'s last Start has run.
  void Wait(PoolJob* job);

 private:
  void Work(unsigned worker);

  std::mutex mutex_;
  std::condition_variable work_;      // an item was queued, or stopping
  std::condition_variable finished_;  // a job finished
  std::deque<PoolJob*> queue_;        // jobs with items not yet handed out
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_WORKER_POOL_H_
