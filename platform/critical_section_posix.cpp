/*
 * Keeps a pthread mutex in place in the holder's raw storage_. The constructor builds the mutex,
 * Enter and Leave lock and unlock it, and the destructor destroys it.
 */
#include <pthread.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/critical_section.h"

namespace grainmere {

static_assert(sizeof(pthread_mutex_t) <= 64, "pthread_mutex_t fits the holder's storage");

namespace {
pthread_mutex_t* Mutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
}  // namespace

CCriticalSectionHolder::CCriticalSectionHolder() {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) throw std::bad_alloc();
  // Recursive, so that a thread already holding the lock can Enter again without blocking on
  // itself; the lock is released to others after as many Leave calls as Enter calls.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(Mutex(storage_), &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw std::bad_alloc();
}

CCriticalSectionHolder::~CCriticalSectionHolder() { pthread_mutex_destroy(Mutex(storage_)); }

void CCriticalSectionHolder::Enter() {
  int rc = pthread_mutex_lock(Mutex(storage_));
  if (rc == ENOMEM || rc == EAGAIN) throw std::bad_alloc();
  if (rc != 0) throw std::system_error(rc, std::generic_category());
}

void CCriticalSectionHolder::Leave() { pthread_mutex_unlock(Mutex(storage_)); }

}  // namespace grainmere
