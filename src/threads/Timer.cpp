// The timer clock, Timer and the timer service.
//
// Invariants (under the timer lock): every timer in state 1 is armed: it is in the
// tree of armed timers, as the record for its deadline or chained (chain_) behind
// the timer that is. A timer whose callback must still run or is running has
// callback_pending_ set: it is on the callback list (expired_next_) or is the
// service's current timer. The timer thread runs while running is set; its event
// exists exactly as long.
//
// Callbacks run on the timer thread without the timer lock, so a callback may arm
// (or interrupt, or destroy) timers, its own included.
#include <climits>
#include <cstdio>
#include <sys/time.h>

#include <atomic>

#include "btree/BTrees.h"
#include "threads/Thread.h"
#include "threads/Timer.h"

namespace corvane {

namespace {

std::atomic<ClockHook> clock_hook{nullptr};

// A deadline as one number of microseconds, for ordering and differences.
long long micros(TimeOfDay t) {
  return static_cast<long long>(t.seconds) * 1000000LL + t.microseconds;
}

TimeOfDay add(TimeOfDay t, long seconds, long microseconds) {
  long long us = micros(t) + static_cast<long long>(seconds) * 1000000LL + microseconds;
  TimeOfDay r;
  r.seconds = static_cast<long>(us / 1000000LL);
  r.microseconds = static_cast<int>(us % 1000000LL);
  return r;
}

}  // namespace

TimeOfDay time_of_day() {
  ClockHook hook = clock_hook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  TimeOfDay t;
  t.seconds = static_cast<long>(tv.tv_sec);
  t.microseconds = static_cast<int>(tv.tv_usec);
  return t;
}

void set_clock_hook(ClockHook hook) {
  clock_hook.store(hook, std::memory_order_release);
  Timer::clock_moved();
}

struct TimerService {
  // Armed timers by deadline: exact integer ranks, so finds never compare.
  struct Traits {
    using Record = Timer;
    using Key = TimeOfDay;
    static int compare(const Timer* record, const TimeOfDay& key) {
      long long a = deadline_of(record), b = micros(key);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    static uint64_t rank(const TimeOfDay& key) { return BTreeRank::integer(micros(key)); }
    static uint64_t rank(const Timer* record) { return BTreeRank::integer(deadline_of(record)); }
    static constexpr bool exactRank = true;
    // The tree reads its records' deadlines only inside operations made with
    // the timer lock held; the analysis does not follow the tree's calls back.
    static long long deadline_of(const Timer* record) NO_THREAD_SAFETY_ANALYSIS {
      return micros(record->deadline_);
    }
  };

  Semaphore lock{1, 0};  // the timer lock: reached as Timer::service_lock()
  BTree<Traits> armed GUARDED_BY(Timer::service_lock()){128};
  // The callback list, in expiry order.
  Timer* expired_head GUARDED_BY(Timer::service_lock()) = nullptr;
  Timer* expired_tail GUARDED_BY(Timer::service_lock()) = nullptr;
  // Whose callback runs now (nulled if it is destroyed).
  Timer* current GUARDED_BY(Timer::service_lock()) = nullptr;
  WakeEvent* event GUARDED_BY(Timer::service_lock()) = nullptr;
  bool running GUARDED_BY(Timer::service_lock()) = false;
  int thread_number GUARDED_BY(Timer::service_lock()) = 0;  // of the running timer thread

  static TimerService& get() {
    static TimerService* s = new TimerService();
    return *s;
  }

  bool on_timer_thread() const REQUIRES(Timer::service_lock()) {
    return running && current_thread()->number() == thread_number;
  }

  int insert_locked(Timer* t) REQUIRES(Timer::service_lock());
  void remove_locked(Timer* t) REQUIRES(Timer::service_lock());
  void start_thread_locked() REQUIRES(Timer::service_lock());
  void expire_locked(TimeOfDay now) REQUIRES(Timer::service_lock());
  void run_callbacks_locked() REQUIRES(Timer::service_lock());
  int next_wait_locked() REQUIRES(Timer::service_lock());
  static void end_locked(Timer* t, int outcome) REQUIRES(Timer::service_lock());
  static void loop(Thread* self);
};

Semaphore& Timer::service_lock() { return TimerService::get().lock; }

int TimerService::insert_locked(Timer* t) {
  BTreeCursor<Traits> cursor(armed);
  t->chain_ = nullptr;
  Timer* same = cursor.find(t->deadline_);
  if (same != nullptr) {
    while (same->chain_ != nullptr) same = same->chain_;
    same->chain_ = t;
    return 0;
  }
  if (cursor.insert(t) != 0) return -1;
  if (cursor.first() == t && event != nullptr) event->set();  // a new earliest deadline
  return 0;
}

void TimerService::remove_locked(Timer* t) {
  BTreeCursor<Traits> cursor(armed);
  Timer* first = cursor.find(t->deadline_);
  if (first == t) {
    if (t->chain_ != nullptr) {
      // The next timer of the chain takes t's place: same deadline, so the same
      // entry, and nothing to allocate (an insertion could fail and lose the
      // whole chain, whose waiters would then never wake).
      cursor.replaceAtCursor(t->chain_);
    } else {
      bool earliest = cursor.first() == t;
      cursor.find(t->deadline_);
      cursor.removeAtCursor();
      // The thread recomputes its wait, and ends if nothing is left.
      if (earliest && event != nullptr) event->set();
    }
  } else {
    for (Timer* x = first; x != nullptr; x = x->chain_) {
      if (x->chain_ == t) {
        x->chain_ = t->chain_;
        break;
      }
    }
  }
  t->chain_ = nullptr;
}

void TimerService::start_thread_locked() {
  if (running) return;
  WakeEvent* e = new WakeEvent();
  if (e->init() != 0) {
    delete e;  // armed timers wait for a later arming to start the thread
    return;
  }
  event = e;
  running = true;
  int number = start_thread(&TimerService::loop, nullptr, 0, 1);
  if (number < 0) {
    running = false;
    event = nullptr;
    delete e;
    return;
  }
  thread_number = number;
}

void TimerService::end_locked(Timer* t, int outcome) {
  t->endings_ = t->armings_;
  t->outcome_ = outcome;
}

void TimerService::expire_locked(TimeOfDay now) {
  BTreeCursor<Traits> cursor(armed);
  for (Timer* t = cursor.first(); t != nullptr && micros(t->deadline_) <= micros(now);
       t = cursor.first()) {
    cursor.removeAtCursor();
    while (t != nullptr) {
      Timer* next = t->chain_;
      t->chain_ = nullptr;
      if (t->callback_ != nullptr) {
        t->state_ = 2;
        t->running_ = t->callback_;
        t->callback_pending_ = true;
        t->expired_next_ = nullptr;
        if (expired_tail != nullptr) {
          expired_tail->expired_next_ = t;
        } else {
          expired_head = t;
        }
        expired_tail = t;
      } else {
        t->state_ = 0;
        end_locked(t, 0);
        t->waiters_.broadcast();
      }
      t = next;
    }
  }
}

void TimerService::run_callbacks_locked() {
  while (expired_head != nullptr) {
    Timer* t = expired_head;
    expired_head = t->expired_next_;
    if (expired_head == nullptr) expired_tail = nullptr;
    t->expired_next_ = nullptr;
    TimerCallback* callback = t->running_;
    current = t;
    Timer::service_lock().v();
    callback->run();
    Timer::service_lock().p();
    if (current == t) {  // not destroyed by its own callback
      t->callback_pending_ = false;
      t->running_ = nullptr;
      if (t->state_ == 2) {  // not armed again meanwhile
        t->state_ = 0;
        end_locked(t, 0);
      }
      t->waiters_.broadcast();
    }
    current = nullptr;
  }
}

// Milliseconds to the earliest deadline, rounded up so that the thread does not
// wake just before it; -1 when nothing is armed.
int TimerService::next_wait_locked() {
  BTreeCursor<Traits> cursor(armed);
  Timer* first = cursor.first();
  if (first == nullptr) return -1;
  long long us = micros(first->deadline_) - micros(time_of_day());
  if (us <= 0) return 0;
  long long ms = (us + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void TimerService::loop(Thread*) {
  TimerService& s = get();
  Timer::service_lock().p();
  for (;;) {
    s.expire_locked(time_of_day());
    s.run_callbacks_locked();
    int ms = s.next_wait_locked();
    if (ms < 0) {  // nothing armed: the thread ends; the next arming starts another
      s.running = false;
      s.thread_number = 0;
      delete s.event;
      s.event = nullptr;
      Timer::service_lock().v();
      return;
    }
    if (ms > 0) Timer::wait_for_intterupt(ms);
  }
}

// ---- Timer ----

Timer::Timer() : waiters_(service_lock()) {}

Timer::~Timer() {
  TimerService& s = TimerService::get();
  ExclusiveLock hold(service_lock());
  for (;;) {
    if (state_ == 1) {
      disarm_locked();
      continue;
    }
    if (!callback_pending_) break;
    if (s.on_timer_thread()) {
      // Destroyed from a callback: do not wait for the timer thread (that is us);
      // make sure it never touches this timer again.
      if (s.current == this) {
        s.current = nullptr;
      } else {
        Timer* prev = nullptr;
        for (Timer* x = s.expired_head; x != nullptr; prev = x, x = x->expired_next_) {
          if (x != this) continue;
          if (prev != nullptr) {
            prev->expired_next_ = x->expired_next_;
          } else {
            s.expired_head = x->expired_next_;
          }
          if (s.expired_tail == this) s.expired_tail = prev;
          break;
        }
      }
      callback_pending_ = false;
      break;
    }
    waiters_.wait();
  }
  waiters_.broadcast();
}

void Timer::disarm_locked() {
  TimerService::get().remove_locked(this);
  state_ = 3;
  callback_ = nullptr;
  TimerService::end_locked(this, 3);
  waiters_.broadcast();
}

int Timer::arm_locked(TimeOfDay deadline, TimerCallback* callback) {
  if (state_ == 1) return -1;
  TimerService& s = TimerService::get();
  deadline_ = deadline;
  callback_ = callback;
  if (s.insert_locked(this) != 0) return -1;  // out of memory: stays as it was
  state_ = 1;
  ++armings_;
  s.start_thread_locked();
  return 0;
}

int Timer::wait_locked() {
  if (TimerService::get().on_timer_thread()) {
    // A callback that waited would wait for the very thread that must wake it.
    disarm_locked();
    errno = EDEADLK;
    return -1;
  }
  unsigned arming = armings_;
  while (endings_ != arming && armings_ == arming) waiters_.wait();
  return outcome_;
}

namespace {

bool valid_time(long seconds, int microseconds) {
  return seconds >= 0 && microseconds >= 0 && microseconds <= 999999 &&
         (seconds > 0 || microseconds > 0);
}

}  // namespace

int Timer::wait(int ms) {
  if (ms < 0) return -1;
  if (ms == 0) return 0;
  return wait_for(ms / 1000, (ms % 1000) * 1000);
}

int Timer::wait_for(long seconds, int microseconds) {
  if (!valid_time(seconds, microseconds)) return -1;
  ExclusiveLock hold(service_lock());
  int rc = arm_locked(add(time_of_day(), seconds, microseconds), nullptr);
  if (rc == 0) rc = wait_locked();
  return rc;
}

int Timer::wait_until(long seconds, int microseconds) {
  if (!valid_time(seconds, microseconds)) return -1;
  ExclusiveLock hold(service_lock());
  TimeOfDay deadline;
  deadline.seconds = seconds;
  deadline.microseconds = microseconds;
  int rc = arm_locked(deadline, nullptr);
  if (rc == 0) rc = wait_locked();
  return rc;
}

int Timer::start(int ms, TimerCallback* callback) {
  if (ms < 0) return -1;
  if (ms == 0) return 0;
  return start_for(ms / 1000, (ms % 1000) * 1000, callback);
}

int Timer::start_for(long seconds, int microseconds, TimerCallback* callback) {
  if (!valid_time(seconds, microseconds)) return -1;
  ExclusiveLock hold(service_lock());
  int rc = arm_locked(add(time_of_day(), seconds, microseconds), callback);
  return rc == 0 ? 1 : -1;
}

int Timer::start_until(long seconds, int microseconds, TimerCallback* callback) {
  if (!valid_time(seconds, microseconds)) return -1;
  ExclusiveLock hold(service_lock());
  TimeOfDay deadline;
  deadline.seconds = seconds;
  deadline.microseconds = microseconds;
  int rc = arm_locked(deadline, callback);
  return rc == 0 ? 1 : -1;
}

int Timer::interrupt() {
  TimerService& s = TimerService::get();
  ExclusiveLock hold(service_lock());
  int result;
  for (;;) {
    if (state_ == 1) {
      disarm_locked();
      result = 3;
      break;
    }
    // A callback pending or running: wait for it, unless this is the timer
    // thread itself (a callback interrupting a timer), which would wait forever.
    if (callback_pending_ && !s.on_timer_thread()) {
      waiters_.wait();
      continue;
    }
    result = state_;
    break;
  }
  return result;
}

int Timer::state() const {
  ExclusiveLock hold(service_lock());
  return state_;
}

int Timer::wait_for_intterupt(int ms) {
  TimerService& s = TimerService::get();
  WakeEvent* event = s.event;  // freed only by the timer thread itself
  if (event == nullptr) {
    std::printf("Timer::wait_for_intterupt: no timer!\n");
    std::fflush(stdout);
    return -1;
  }
  service_lock().v();
  int rc = event->wait(ms);
  service_lock().p();
  return rc == 0 ? 3 : 0;
}

void Timer::clock_moved() {
  TimerService& s = TimerService::get();
  ExclusiveLock hold(service_lock());
  if (s.event != nullptr) s.event->set();
}

}  // namespace corvane
