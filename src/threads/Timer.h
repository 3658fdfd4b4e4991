// The timer clock and interruptible one-shot timers.
//
// One timer thread serves every Timer: it exists only while some timer is armed,
// expires timers by deadline (timers with equal deadlines in the same pass), wakes
// their waiters and runs their callbacks without the timer lock, so a callback may
// arm timers. All Timer operations take the process-wide timer lock and are
// thread-safe.
//
// Timer states: -1 never armed, 0 idle (expired or finished), 1 armed, 2 expired
// with its callback not yet finished, 3 interrupted. A timer can be armed again from
// 0, 2 or 3, not while armed.
#pragma once

#include "threads/Thread.h"

namespace corvane {

// Seconds since 1970 and microseconds (0 to 999999).
struct TimeOfDay {
  long seconds = 0;
  int microseconds = 0;
};

// The timer clock: the wall clock with microseconds, unless a hook is installed.
// Every layer reads the time of day through it, so a test can move time.
TimeOfDay time_of_day();

// Replaces the clock with hook (nullptr: the wall clock again) and makes the timer
// thread read the clock anew. Meant for tests; a hook must be thread-safe.
using ClockHook = TimeOfDay (*)();
void set_clock_hook(ClockHook hook);

// Run on the timer thread, without the timer lock, when its timer expires. Owned
// by whoever armed the timer; it must outlive the arming.
class TimerCallback {
 public:
  virtual ~TimerCallback() = default;
  virtual void run() = 0;
};

class Timer {
 public:
  Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Disarms the timer and waits for a callback of it that is running.
  ~Timer();

  // Arms for ms milliseconds from now and blocks until the timer expires (returns
  // 0) or is interrupted (returns 3). 0 ms returns 0 at once; -1 for a negative
  // time or a timer that is already armed, and (errno EDEADLK, nothing left
  // armed) when called from a callback on the timer thread.
  int wait(int ms);
  // The same with a relative or absolute deadline; -1 also when microseconds lie
  // outside 0 to 999999, seconds are negative, or the time is zero.
  int wait_for(long seconds, int microseconds);
  int wait_until(long seconds, int microseconds);

  // Arms with callback (may be nullptr) and returns 1 at once; 0 ms returns 0
  // without arming; -1 as for wait.
  int start(int ms, TimerCallback* callback);
  int start_for(long seconds, int microseconds, TimerCallback* callback);
  int start_until(long seconds, int microseconds, TimerCallback* callback);

  // Armed: disarms, drops the callback, wakes the waiters and returns 3. Callback
  // pending or running: waits until it has finished and returns the state then.
  // Otherwise returns the current state.
  int interrupt();

  int state() const;

  // The timer thread's sleep: waits on its event for at most ms milliseconds.
  // Returns 3 when the event was set, 0 when the time ran out, and -1 (after
  // printing "Timer::wait_for_intterupt: no timer!\n") when there is no event.
  // Called by the timer thread with the timer lock held; releases it meanwhile.
  static int wait_for_intterupt(int ms) REQUIRES(service_lock());

  // Makes the timer thread, if any, read the clock at once (after a clock hook
  // moved time).
  static void clock_moved();

 private:
  friend struct TimerService;

  // The process-wide timer lock (a Semaphore (1, 0)).
  static Semaphore& service_lock();

  int arm_locked(TimeOfDay deadline, TimerCallback* callback) REQUIRES(service_lock());
  int wait_locked() REQUIRES(service_lock());
  void disarm_locked() REQUIRES(service_lock());

  TimeOfDay deadline_ GUARDED_BY(service_lock());
  int state_ GUARDED_BY(service_lock()) = -1;
  TimerCallback* callback_ GUARDED_BY(service_lock()) = nullptr;
  Timer* chain_ GUARDED_BY(service_lock()) = nullptr;            // next armed, same deadline
  Timer* expired_next_ GUARDED_BY(service_lock()) = nullptr;     // on the callback list
  TimerCallback* running_ GUARDED_BY(service_lock()) = nullptr;  // taken by the timer thread
  bool callback_pending_ GUARDED_BY(service_lock()) = false;     // on the list or running
  unsigned armings_ GUARDED_BY(service_lock()) = 0;              // times armed
  unsigned endings_ GUARDED_BY(service_lock()) = 0;  // armings that expired or were interrupted
  int outcome_ GUARDED_BY(service_lock()) = 0;       // how the last ending arming ended: 0 or 3
  WaitList waiters_;                                 // on the timer lock
};

}  // namespace corvane
