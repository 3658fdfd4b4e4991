// RwLock: a reader/writer lock for short, hot sections (a cache's index and
// space gauges), where a free lock must be taken by whichever thread runs.
//
// Unlike a Semaphore, an RwLock keeps no queue and hands nothing on: a release
// only makes the lock free, and the first thread to find it free takes it (a
// running thread before one that sleeps). A waiter spins for a few microseconds
// before it sleeps on a futex word, so a section held for a microsecond costs
// its waiters no wake-up. So the order in which waiters get the lock is not
// their arrival order; only these guarantees hold:
//   - a writer that waits keeps readers that arrive after it out, so the
//     readers holding the lock drain and the writer cannot starve;
//   - when a writer releases the lock, the readers waiting at that moment are
//     let in before the next writer (as many as were waiting), so readers
//     cannot starve behind a stream of writers either.
//
// One 64-bit state word: bit 0 the writer, then the counts of readers holding,
// writers waiting, readers waiting, and readers admitted by the last writer's
// release that have not entered yet (at most 32767 threads hold or wait at
// once). Sleepers sleep on one of two 32-bit sequence words, one for writers
// (woken one at a time) and one for readers (woken together); a release makes
// the system call only when someone sleeps. 24 bytes, no allocation, cannot
// fail, nothing to destroy. Not recursive; a reader cannot become a writer.
//
// A capability of the lock analysis (threads/ThreadSafety.h): hold it with
// ExclusiveLock or SharedLock (threads/Thread.h), or with p/p_shared and v
// where the hold cannot be one scope; a Semaphore's p_releasing can give it
// back in the same step as it queues.
#pragma once

#include <atomic>
#include <cstdint>

#include "threads/ThreadSafety.h"

namespace corvane {

class CAPABILITY("rwlock") RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  // No thread may hold or wait for the lock when it is destroyed.
  ~RwLock() = default;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();
  // True when taken at once (never waits).
  bool try_lock() TRY_ACQUIRE(true);
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);

  // The names a Semaphore uses, so that guards and callers work with either:
  // p takes it exclusively, p_shared shared (both return 0), v gives back
  // whichever hold the caller has.
  int p() ACQUIRE() {
    lock();
    return 0;
  }
  int p_shared() ACQUIRE_SHARED() {
    lock_shared();
    return 0;
  }
  void v() RELEASE_GENERIC();

  // Snapshots for diagnostics and tests (one atomic load each).
  bool held_exclusive() const;
  int shared_holders() const;
  // Threads waiting (spinning or asleep), readers and writers.
  int queued() const;

 private:
  void lock_contended();
  void lock_shared_contended();
  // Sleeps on word while it still reads seq and `blocked` still holds for the
  // state; counts itself in sleepers meanwhile.
  template <class Blocked>
  void sleep_on(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleepers, Blocked blocked);
  void wake_writer();
  void wake_readers();

  std::atomic<uint64_t> state_{0};
  std::atomic<uint32_t> writerSeq_{0};
  std::atomic<uint32_t> readerSeq_{0};
  // Threads asleep on each word: a release that finds none makes no system call.
  std::atomic<uint32_t> writersAsleep_{0};
  std::atomic<uint32_t> readersAsleep_{0};
};

}  // namespace corvane
