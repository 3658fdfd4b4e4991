// CacheClock: where the cache engine reads the time (seconds since 1970).
//
// Expiration, item times and statistics lines read the clock through the cache's
// CacheClock, so tests can set the time instead of sleeping. The default is the
// timer clock of the threads layer (the wall clock unless a hook is set). A clock
// must outlive every cache that uses it.
//
// Thread safety: now() is called from every thread that enters a cache.
#pragma once

#include <atomic>

namespace corvane {

class CacheClock {
 public:
  virtual ~CacheClock() = default;
  // Seconds since 1970.
  virtual long now() const;

  // The system wall clock, shared by every cache that is given no other clock.
  static CacheClock& System();
};

// A clock that shows the time it was set to; tests move it by hand.
class ManualClock : public CacheClock {
 public:
  explicit ManualClock(long start = 1000000000L) : now_(start) {}
  long now() const override { return now_.load(std::memory_order_relaxed); }
  void set(long t) { now_.store(t, std::memory_order_relaxed); }
  void advance(long seconds) { now_.fetch_add(seconds, std::memory_order_relaxed); }

 private:
  std::atomic<long> now_;
};

}  // namespace corvane
