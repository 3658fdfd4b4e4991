#include "cache/CacheClock.h"

#include "threads/Timer.h"

namespace corvane {

// The timer clock of the threads layer: the wall clock, or a test's clock hook.
long CacheClock::now() const { return time_of_day().seconds; }

CacheClock& CacheClock::System() {
  static CacheClock clock;
  return clock;
}

}  // namespace corvane
