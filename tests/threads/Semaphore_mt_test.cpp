// Semaphore and WaitList: fairness, shared groups, time-outs, p_releasing.
//
// Threads hand off through semaphores; where a test needs a thread to be queued
// before it goes on, it waits (bounded) for the semaphore's queue length, never
// sleeps. A wait that fails lets the test go on: its releases free every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "threads/Thread.h"

using namespace corvane;

// These tests drive the counting semaphore underneath the locks: counted units,
// signals, one thread holding it shared twice, holds given back by another thread.
// Code that uses a Semaphore as a lock may do none of that, and the lock analysis
// says so; here it is the point, so the analysis is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

::testing::AssertionResult await_queued(const Semaphore& s, int n) {
  return eventually([&] { return s.queued() == n; }, std::to_string(n) + " queued");
}

// A thread that takes the semaphore (shared or not), reports it through got,
// holds it until release is signalled, then gives it back.
struct Holder {
  Holder(Semaphore& s, bool shared, int timeout = -1)
      : thread([this, &s, shared, timeout] {
          result = shared ? s.p_shared(timeout) : s.p(timeout);
          error = errno;
          obtained.store(result == 0);
          got.v();
          if (result != 0) return;
          release.p();
          s.v();
        }) {}
  ~Holder() {
    if (thread.joinable()) thread.join();
  }
  void finish() {
    release.v();
    thread.join();
  }
  Semaphore got{0, 0};
  Semaphore release{0, 0};
  std::atomic<bool> obtained{false};
  int result = 1;
  int error = 0;
  std::thread thread;
};

TEST(SemaphoreTest, ConstructorClearsSharedHoldersForFreeOrNegative) {
  struct Case {
    int count, shared, want_shared;
  } cases[] = {{1, 0, 0}, {1, 3, 0}, {0, -2, 0}, {0, 2, 2}, {-1, 1, 1}};
  for (const Case& c : cases) {
    Semaphore s(c.count, c.shared);
    EXPECT_EQ(s.count(), c.count);
    EXPECT_EQ(s.shared_holders(), c.want_shared) << c.count << "," << c.shared;
  }
}

TEST(SemaphoreTest, SignalGivenBeforeWaitPassesAtOnce) {
  Semaphore signal(0, 0);
  EXPECT_EQ(signal.p(0), -1);  // nothing given yet, and a zero limit never queues
  EXPECT_EQ(errno, SemaphoreTimeout);
  EXPECT_EQ(signal.queued(), 0);
  EXPECT_EQ(signal.count(), 0);
  signal.v();
  EXPECT_EQ(signal.p(), 0);
  EXPECT_EQ(signal.count(), 0);
}

TEST(SemaphoreTest, CountingSemaphoreHandsOutItsUnits) {
  Semaphore s(2, 0);
  EXPECT_EQ(s.p(0), 0);
  EXPECT_EQ(s.p(0), 0);
  EXPECT_EQ(s.p(0), -1);
  s.v();
  s.v();
  EXPECT_EQ(s.count(), 2);
}

TEST(SemaphoreTest, TimedOutWaitLeavesTheLockAsItWas) {
  Semaphore lock(1, 0);
  ASSERT_EQ(lock.p(), 0);
  Holder waiter(lock, false, 100);
  waiter.got.p();
  EXPECT_EQ(waiter.result, -1);
  EXPECT_EQ(waiter.error, SemaphoreTimeout);
  EXPECT_EQ(lock.count(), 0);
  EXPECT_EQ(lock.queued(), 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lock.p(100), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(lock.count(), 0);
  lock.v();
  EXPECT_EQ(lock.count(), 1);
}

TEST(SemaphoreTest, WriterWaitsForBothReadersAndLaterReaderWaitsForWriter) {
  Semaphore rw(1, 0);
  ASSERT_EQ(rw.p_shared(), 0);
  ASSERT_EQ(rw.p_shared(), 0);
  EXPECT_EQ(rw.shared_holders(), 2);

  Holder writer(rw, false);
  EXPECT_TRUE(await_queued(rw, 1));
  Holder reader(rw, true);  // queues behind the writer though readers hold rw
  EXPECT_TRUE(await_queued(rw, 2));

  rw.v();
  EXPECT_EQ(rw.queued(), 2);
  EXPECT_FALSE(writer.obtained.load());
  rw.v();
  writer.got.p();
  EXPECT_TRUE(writer.obtained.load());
  EXPECT_EQ(rw.queued(), 1);
  EXPECT_FALSE(reader.obtained.load());

  writer.finish();
  reader.got.p();
  EXPECT_TRUE(reader.obtained.load());
  EXPECT_EQ(rw.shared_holders(), 1);
  reader.finish();
  EXPECT_EQ(rw.count(), 1);
  EXPECT_EQ(rw.shared_holders(), 0);
}

TEST(SemaphoreTest, ReadersQueuedBehindWriterAreWokenTogether) {
  Semaphore rw(1, 0);
  ASSERT_EQ(rw.p(), 0);
  std::vector<std::unique_ptr<Holder>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Holder>(rw, true));
    EXPECT_TRUE(await_queued(rw, i + 1));
  }
  EXPECT_EQ(rw.count(), -1);  // one group: one waiting unit
  rw.v();
  for (auto& r : readers) r->got.p();
  EXPECT_EQ(rw.shared_holders(), 3);
  EXPECT_EQ(rw.count(), 0);
  for (auto& r : readers) r->finish();
  EXPECT_EQ(rw.count(), 1);
  EXPECT_EQ(rw.shared_holders(), 0);
}

TEST(SemaphoreTest, ExclusiveWaitersAreServedInArrivalOrder) {
  Semaphore lock(1, 0);
  ASSERT_EQ(lock.p(), 0);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      lock.p();
      {
        std::lock_guard<std::mutex> g(order_mutex);
        order.push_back(i);
      }
      lock.v();
    });
    EXPECT_TRUE(await_queued(lock, i + 1));
  }
  lock.v();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(lock.count(), 1);
}

// Holds the waiters of one semaphore whose time ran out, before they leave its
// queue, until the test opens the gate: so every waiter of a case is queued before
// any leaves, however slowly the machine starts the later ones. Plain mutex and
// condition variable: the hook must not wait on a Semaphore.
struct TimeoutGate {
  static TimeoutGate* active;
  std::mutex m;
  std::condition_variable cv;
  const Semaphore* watched = nullptr;
  bool open = false;

  static void hook(const Semaphore* s) {
    TimeoutGate* g = active;
    if (g == nullptr || s != g->watched) return;
    std::unique_lock<std::mutex> lock(g->m);
    g->cv.wait(lock, [g] { return g->open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};
TimeoutGate* TimeoutGate::active = nullptr;

// Withdrawal of timed-out waiters from the queue: whatever leaves, the units
// left behind are counted right and are served in order afterwards.
TEST(SemaphoreTest, TimedOutWaitersLeaveQueueAndGroupsConsistent) {
  struct Step {
    bool shared;
    int timeout;  // -1: stays; >0: times out
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int count_after;   // with the test holding the lock exclusively
    int shared_woken;  // shared holders right after the holder's v (0: a writer)
  } cases[] = {
      {"writer between two reader groups: groups merge",
       {{true, -1}, {false, 50}, {true, -1}},
       -1,
       2},
      {"group leader times out: next member leads", {{true, 50}, {true, -1}, {true, -1}}, -1, 2},
      {"last member times out", {{true, -1}, {true, -1}, {true, 50}}, -1, 2},
      {"only member of a group times out", {{false, -1}, {true, 50}, {false, -1}}, -2, 0},
      {"first writer times out", {{false, 50}, {false, -1}}, -1, 0},
      {"middle member times out", {{true, -1}, {true, 50}, {true, -1}}, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore rw(1, 0);
    ASSERT_EQ(rw.p(), 0);
    TimeoutGate gate;
    gate.watched = &rw;
    TimeoutGate::active = &gate;
    Semaphore::set_timeout_hook(&TimeoutGate::hook);
    std::vector<std::unique_ptr<Holder>> holders;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      holders.push_back(std::make_unique<Holder>(rw, c.steps[i].shared, c.steps[i].timeout));
      EXPECT_TRUE(await_queued(rw, static_cast<int>(i + 1)));
    }
    gate.release();  // the timed-out waiters leave now
    int staying = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i].timeout > 0) {
        holders[i]->got.p();
        EXPECT_EQ(holders[i]->result, -1);
      } else {
        ++staying;
      }
    }
    EXPECT_EQ(rw.queued(), staying);
    EXPECT_EQ(rw.count(), c.count_after);

    rw.v();
    // The first remaining unit now holds rw; release every stayer in queue order.
    bool first = true;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i].timeout > 0) continue;
      holders[i]->got.p();
      EXPECT_EQ(holders[i]->result, 0);
      if (first) {
        EXPECT_EQ(rw.shared_holders(), c.shared_woken);
        first = false;
      }
      holders[i]->finish();
    }
    holders.clear();
    Semaphore::set_timeout_hook(nullptr);
    TimeoutGate::active = nullptr;
    EXPECT_EQ(rw.count(), 1);
    EXPECT_EQ(rw.shared_holders(), 0);
    EXPECT_EQ(rw.queued(), 0);
  }
}

// Holds a waiter whose time ran out in the window before it leaves the queue,
// until the test lets it go. Plain mutex and condition variable: the waiter's own
// wake-up event must stay untouched.
struct TimeoutWindow {
  static TimeoutWindow* active;
  std::mutex m;
  std::condition_variable cv;
  const Semaphore* watched = nullptr;
  bool entered = false;
  bool go = false;

  static void hook(const Semaphore* s) {
    TimeoutWindow* w = active;
    if (w == nullptr || s != w->watched) return;
    std::unique_lock<std::mutex> lock(w->m);
    w->entered = true;
    w->cv.notify_all();
    w->cv.wait(lock, [w] { return w->go; });
  }
  void await_entered() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    go = true;
    cv.notify_all();
  }
};
TimeoutWindow* TimeoutWindow::active = nullptr;

// A release that chooses a waiter just after its time ran out hands it the lock:
// the wait returns 0, and the hand-off's wake-up is consumed, so the thread's
// next wait really waits.
TEST(SemaphoreTest, WaiterChosenAsItsTimeRunsOutOwnsTheLock) {
  Semaphore lock(1, 0);
  Semaphore later(0, 0);
  TimeoutWindow window;
  window.watched = &lock;
  TimeoutWindow::active = &window;
  Semaphore::set_timeout_hook(&TimeoutWindow::hook);
  ASSERT_EQ(lock.p(), 0);
  int rc = 1, later_rc = 1, later_errno = 0;
  std::thread waiter([&] {
    rc = lock.p(10);
    later_rc = later.p(10);
    later_errno = errno;
    if (rc == 0) lock.v();
  });
  window.await_entered();
  lock.v();  // chooses the waiter, still queued
  EXPECT_EQ(lock.count(), 0);
  EXPECT_EQ(lock.queued(), 0);
  window.release();
  waiter.join();
  Semaphore::set_timeout_hook(nullptr);
  TimeoutWindow::active = nullptr;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(later_rc, -1);
  EXPECT_EQ(later_errno, SemaphoreTimeout);
  EXPECT_EQ(lock.count(), 1);
}

// Waiters with short limits race releases. A waiter chosen by a release just as
// its time runs out must own the lock (and must not carry a stale wake-up into
// its next wait): at most one thread is ever inside.
TEST(SemaphoreTest, TimeOutsRacingReleasesKeepMutualExclusion) {
  Semaphore lock(1, 0);
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        int timeout = (i + t) % 4 == 0 ? -1 : 1 + i % 2;
        bool shared = (i + t) % 5 == 0;
        int rc = shared ? lock.p_shared(timeout) : lock.p(timeout);
        if (rc != 0) continue;
        entries.fetch_add(1);
        // A writer counts 1000, a reader 1: a writer must find nobody inside, a
        // reader no writer.
        int before = inside.fetch_add(shared ? 1 : 1000);
        if (shared ? before >= 1000 : before != 0) violations.fetch_add(1);
        // Hold it long enough for limited waiters to run out of time meanwhile.
        for (int y = 0; y < 50; ++y) std::this_thread::yield();
        inside.fetch_sub(shared ? 1 : 1000);
        lock.v();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(entries.load(), 0);
  EXPECT_EQ(lock.count(), 1);
  EXPECT_EQ(lock.shared_holders(), 0);
  EXPECT_EQ(lock.queued(), 0);
}

// A release hands the semaphore to the queued waiter before that waiter runs:
// a newcomer's take without waiting must not get it in between (first come,
// first served), while a reader may still join readers that were handed it.
TEST(SemaphoreTest, ReleaseHandsOffToTheQueuedWaiterBeforeItRuns) {
  struct Case {
    bool waiter_shared;
    bool newcomer_shared;
    int newcomer_rc;
  } cases[] = {{false, false, -1}, {false, true, -1}, {true, false, -1}, {true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.waiter_shared << c.newcomer_shared);
    Semaphore lock(1, 0);
    ASSERT_EQ(lock.p(), 0);
    Holder waiter(lock, c.waiter_shared);
    EXPECT_TRUE(await_queued(lock, 1));
    lock.v();  // the waiter owns it from here, whether it has run or not
    EXPECT_EQ(c.newcomer_shared ? lock.p_shared(0) : lock.p(0), c.newcomer_rc);
    if (c.newcomer_rc == 0) {
      EXPECT_EQ(lock.shared_holders(), 2);
      lock.v();
    }
    waiter.got.p();
    EXPECT_TRUE(waiter.obtained.load());
    waiter.finish();
    EXPECT_EQ(lock.count(), 1);
    EXPECT_EQ(lock.shared_holders(), 0);
  }
}

// Takers without any hold time mostly pass by the compare-and-swap paths and
// now and then queue; a counting semaphore must still never hand out more units
// than it has, and end as it began.
TEST(SemaphoreTest, UncontendedAndQueuedPathsKeepTheUnitCount) {
  for (int units : {1, 3}) {
    SCOPED_TRACE(units);
    Semaphore sem(units, 0);
    std::atomic<int> inside{0};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20000; ++i) {
          int timeout = (i + t) % 7 == 0 ? 0 : -1;
          if (sem.p(timeout) != 0) continue;
          if (inside.fetch_add(1) >= units) violations.fetch_add(1);
          inside.fetch_sub(1);
          sem.v();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(sem.count(), units);
    EXPECT_EQ(sem.queued(), 0);
  }
}

// Semaphores keep their queues in a shared table of buckets; with more
// semaphores waited on at once than there are buckets, some share one. Each
// release must still wake its own semaphore's waiter, in any release order.
TEST(SemaphoreTest, ManySemaphoresWithWaitersAtOnceWakeTheirOwn) {
  constexpr int kSemaphores = 300;
  std::vector<std::unique_ptr<Semaphore>> sems;
  for (int i = 0; i < kSemaphores; ++i) sems.push_back(std::make_unique<Semaphore>(0, 0));
  std::vector<int> results(kSemaphores, 1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kSemaphores; ++i) {
    waiters.emplace_back([&, i] { results[i] = sems[i]->p(i % 2 ? 600000 : -1); });
  }
  for (int i = 0; i < kSemaphores; ++i) EXPECT_TRUE(await_queued(*sems[i], 1)) << i;
  for (int step = 0; step < kSemaphores; ++step) {
    int i = (step * 7) % kSemaphores;  // 7 and 300 are coprime: each once
    sems[i]->v();
    waiters[i].join();
    EXPECT_EQ(results[i], 0) << i;
  }
  for (auto& s : sems) {
    EXPECT_EQ(s->count(), 0);
    EXPECT_EQ(s->queued(), 0);
  }
}

// The waiter holds guard and queues on signal while releasing guard: whoever gets
// guard next finds the waiter already queued, so its v() cannot be missed.
TEST(SemaphoreTest, PReleasingQueuesBeforeReleasingTheOther) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    Semaphore guard(1, 0);
    Semaphore signal(0, 0);
    Semaphore holding(0, 0);
    std::thread waiter([&] {
      guard.p();
      holding.v();
      int rc = shared ? signal.p_shared_releasing(guard) : signal.p_releasing(guard);
      EXPECT_EQ(rc, 0);
    });
    holding.p();
    guard.p();
    EXPECT_EQ(signal.queued(), 1);
    signal.v();
    guard.v();
    waiter.join();
    EXPECT_EQ(signal.count(), 0);
    EXPECT_EQ(signal.queued(), 0);
  }
}

TEST(SemaphoreTest, PReleasingThatObtainsAtOnceStillReleasesTheOther) {
  Semaphore guard(1, 0);
  Semaphore free_lock(1, 0);
  ASSERT_EQ(guard.p(), 0);
  EXPECT_EQ(free_lock.p_releasing(guard, 0), 0);
  EXPECT_EQ(guard.count(), 1);
  EXPECT_EQ(free_lock.count(), 0);
  // A zero limit that cannot obtain still releases the other.
  ASSERT_EQ(guard.p(), 0);
  EXPECT_EQ(free_lock.p_releasing(guard, 0), -1);
  EXPECT_EQ(errno, SemaphoreTimeout);
  EXPECT_EQ(guard.count(), 1);
  EXPECT_EQ(free_lock.queued(), 0);
}

TEST(WaitListTest, SignalWakesOneWaiterBroadcastWakesTheRest) {
  Semaphore guard(1, 0);
  WaitList list(guard);
  int woken = 0;    // guarded by guard
  int waiting = 0;  // guarded by guard
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      guard.p();
      ++waiting;
      list.wait();
      ++woken;
      guard.v();
    });
  }
  auto waiting_count = [&] {
    guard.p();
    int n = list.empty() ? 0 : waiting;
    guard.v();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return waiting_count() == 4; }, "4 waiting on the list"));

  guard.p();
  list.signal();
  guard.v();
  EXPECT_TRUE(eventually(
      [&] {
        guard.p();
        int w = woken;
        guard.v();
        return w == 1;
      },
      "the signal woke one waiter"));
  guard.p();
  EXPECT_FALSE(list.empty());
  list.broadcast();
  EXPECT_TRUE(list.empty());
  guard.v();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(guard.count(), 1);
}

TEST(WaitListTest, SignalOnEmptyListIsHarmless) {
  Semaphore guard(1, 0);
  WaitList list(guard);
  guard.p();
  list.signal();
  list.broadcast();
  EXPECT_TRUE(list.empty());
  guard.v();
}

}  // namespace
