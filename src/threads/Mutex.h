// Mutex, a platform mutex the lock analysis knows, and LockGuard, the scoped
// hold of a Mutex or a ShortLock.
//
// Mutex is for locks held across work that may block (a log line's write, a
// resolver call) where no first-come first-served order is needed; Semaphore
// (threads/Thread.h) is the system's lock otherwise. Neither is recursive.
#pragma once

#include <mutex>

#include "threads/ThreadSafety.h"

namespace corvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds lock (a Mutex or a ShortLock: anything with lock() and unlock()) from
// construction to the end of the scope.
template <class Lock>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() RELEASE() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

}  // namespace corvane
