// One thread that runs tasks strictly in the order they were queued, for
// work that must see bytes in file order (the content hash of a file being
// stored) while the rest of the pipeline runs out of order.
#ifndef GRAINMERE_HOST_SERIAL_WORKER_H_
#define GRAINMERE_HOST_SERIAL_WORKER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace grainmere_host {

// A task for the serial worker. The owner keeps it alive and unchanged
// from Queue until Wait on its ticket returned.
class SerialTask {
 public:
  virtual ~SerialTask() = default;
  // Runs on the worker's thread; must not throw.
  virtual void RunSerial() = 0;
};

// Thread-safe.
class SerialWorker {
 public:
  SerialWorker();
  // Runs what is queued, then ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task` after every task queued before; returns its ticket.
  uint64_t Queue(SerialTask* task);
  // Blocks until the task of `ticket` (and so every earlier one) has run.
  void Wait(uint64_t ticket);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SerialTask*> queue_;
  uint64_t queued_ = 0;    // tickets handed out
  uint64_t finished_ = 0;  // tickets whose task has run
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_SERIAL_WORKER_H_
