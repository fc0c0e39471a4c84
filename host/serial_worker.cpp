/*
 * Tickets count up from 1 and finished_ counts the tasks run; since the one thread takes tasks
 * first in, first out, Wait need only compare the two numbers.
 */
#include "host/serial_worker.h"

namespace grainmere_host {

// thread_ is declared last, so everything Run touches is built before the thread starts.
SerialWorker::SerialWorker() : thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t SerialWorker::Queue(SerialTask* task) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(task);
    ticket = ++queued_;
  }
  // Worker and waiters share one condition, so notify_one could wake the wrong thread.
  changed_.notify_all();
  return ticket;
}

void SerialWorker::Wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this, ticket] { return finished_ >= ticket; });
}

void SerialWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    SerialTask* task = queue_.front();
    queue_.pop_front();
    lock.unlock();
    task->RunSerial();
    lock.lock();
    ++finished_;
    changed_.notify_all();
  }
}

}  // namespace grainmere_host
