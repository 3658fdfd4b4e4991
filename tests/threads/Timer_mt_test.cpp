// Timers: argument checks, expiry by a clock the test moves, interrupts,
// callbacks that re-arm or destroy their timer, equal deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ThreadState.h"
#include "support/Eventually.h"
#include "threads/Thread.h"
#include "threads/Timer.h"

using namespace corvane;

namespace {

// Fake time in microseconds, shared by all tests of the fixture. It only moves forward and is not
// reset between tests, so deadlines must be taken relative to the current value.
std::atomic<long long> fake_us{1000000000LL * 1000000LL + 250000LL};

TimeOfDay fake_clock() {
  long long us = fake_us.load();
  TimeOfDay t;
  // The initial value splits into 1000000000 seconds and 250000 microseconds.
  t.seconds = static_cast<long>(us / 1000000LL);
  t.microseconds = static_cast<int>(us % 1000000LL);
  return t;
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_hook(&fake_clock); }
  void TearDown() override { set_clock_hook(nullptr); }
  static void advance_ms(long long ms) {
    fake_us.fetch_add(ms * 1000);
    Timer::clock_moved();
  }
  // Waits until the timer is in the state (1: armed by its waiting thread).
  static ::testing::AssertionResult await_state(const Timer& t, int state) {
    return eventually([&] { return t.state() == state; },
                      "the timer in state " + std::to_string(state));
  }
};

// Counts its runs and posts ran after each.
struct Notifier : TimerCallback {
  void run() override {
    ++runs;
    ran.post();
  }
  std::atomic<int> runs{0};
  Signal ran;
};

TEST_F(TimerTest, TimesOutsideTheirRangesAreRefusedWithoutArming) {
  Notifier cb;
  struct Case {
    const char* name;
    std::function<int(Timer&)> call;
    int want;
  } cases[] = {
      {"wait(0)", [](Timer& t) { return t.wait(0); }, 0},
      {"wait(-1)", [](Timer& t) { return t.wait(-1); }, -1},
      {"wait_for negative seconds", [](Timer& t) { return t.wait_for(-1, 0); }, -1},
      {"wait_for microseconds too large", [](Timer& t) { return t.wait_for(1, 1000000); }, -1},
      {"wait_for negative microseconds", [](Timer& t) { return t.wait_for(0, -1); }, -1},
      {"wait_for zero", [](Timer& t) { return t.wait_for(0, 0); }, -1},
      {"wait_until zero", [](Timer& t) { return t.wait_until(0, 0); }, -1},
      {"start(0)", [&](Timer& t) { return t.start(0, &cb); }, 0},
      {"start(-5)", [&](Timer& t) { return t.start(-5, &cb); }, -1},
      {"start_for zero", [&](Timer& t) { return t.start_for(0, 0, &cb); }, -1},
      {"start_until microseconds too large",
       [&](Timer& t) { return t.start_until(5, 1000000, &cb); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timer t;
    EXPECT_EQ(c.call(t), c.want);
    EXPECT_EQ(t.state(), -1);
    EXPECT_EQ(t.interrupt(), -1);
  }
  EXPECT_EQ(cb.runs.load(), 0);
}

TEST_F(TimerTest, WaitReturnsZeroOnceTheClockPassesTheDeadline) {
  Timer t;
  int rc = 1;
  std::thread waiter([&] { rc = t.wait(10000); });
  ASSERT_TRUE(await_state(t, 1));
  advance_ms(10000);
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(t.state(), 0);
}

TEST_F(TimerTest, InterruptEndsALongWaitAtOnceAndTheTimerCanBeArmedAgain) {
  Timer t;
  int rc = 1;
  std::thread waiter([&] { rc = t.wait(60000); });
  ASSERT_TRUE(await_state(t, 1));
  Notifier cb;
  EXPECT_EQ(t.wait(10), -1);  // armed by the other thread
  EXPECT_EQ(t.start(10, &cb), -1);
  EXPECT_EQ(t.interrupt(), 3);
  waiter.join();
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(t.state(), 3);
  EXPECT_EQ(t.interrupt(), 3);  // not armed: the state as it is

  EXPECT_EQ(t.start(1000, &cb), 1);
  EXPECT_EQ(t.interrupt(), 3);  // the callback is dropped
  advance_ms(2000);
  EXPECT_EQ(t.start(1000, &cb), 1);
  advance_ms(1000);
  ASSERT_EQ(0, cb.ran.wait(kWaitBoundMs)) << "the callback did not run";
  EXPECT_EQ(t.interrupt(), 0);  // waits for the callback to finish
  EXPECT_EQ(cb.runs.load(), 1);
}

// Two callback timers and two waiting timers share one deadline: all four expire
// in the same pass, before any callback runs.
TEST_F(TimerTest, TimersWithTheSameDeadlineExpireInOnePass) {
  struct Observer : TimerCallback {
    void run() override {
      for (int i = 0; i < 3; ++i) states[i] = others[i]->state();
      ran.post();
    }
    Timer* others[3] = {};
    int states[3] = {};
    Signal ran;
  };
  TimeOfDay now = fake_clock();
  long deadline = now.seconds + 5;
  Timer t1, t2, w1, w2;
  Observer first, second;
  first.others[0] = &t2, first.others[1] = &w1, first.others[2] = &w2;
  second.others[0] = &t1, second.others[1] = &w1, second.others[2] = &w2;
  int rc1 = 1, rc2 = 1;
  std::thread a([&] { rc1 = w1.wait_until(deadline, 0); });
  std::thread b([&] { rc2 = w2.wait_until(deadline, 0); });
  ASSERT_TRUE(await_state(w1, 1));
  ASSERT_TRUE(await_state(w2, 1));
  ASSERT_EQ(t1.start_until(deadline, 0, &first), 1);
  ASSERT_EQ(t2.start_until(deadline, 0, &second), 1);
  advance_ms(5000);
  EXPECT_EQ(0, first.ran.wait(kWaitBoundMs)) << "the first callback did not run";
  EXPECT_EQ(0, second.ran.wait(kWaitBoundMs)) << "the second callback did not run";
  a.join();
  b.join();
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(rc2, 0);
  // Callbacks run in arming order; the second was already expired (2) when the
  // first ran, the waiting timers already done (0).
  EXPECT_EQ(first.states[0], 2);
  EXPECT_EQ(first.states[1], 0);
  EXPECT_EQ(first.states[2], 0);
  EXPECT_EQ(t1.interrupt(), 0);
  EXPECT_EQ(t2.interrupt(), 0);
}

TEST_F(TimerTest, CallbackMayArmItsOwnTimerAgain) {
  struct Periodic : TimerCallback {
    void run() override {
      ++runs;
      if (runs < 3) rearmed = timer.start(1000, this) == 1 && rearmed;
      ran.post();
    }
    Timer timer;
    int runs = 0;
    bool rearmed = true;
    Signal ran;
  } periodic;
  ASSERT_EQ(periodic.timer.start(1000, &periodic), 1);
  for (int i = 1; i <= 3; ++i) {
    advance_ms(1000);
    ASSERT_EQ(0, periodic.ran.wait(kWaitBoundMs)) << "run " << i << " did not come";
    EXPECT_EQ(periodic.runs, i);
  }
  EXPECT_TRUE(periodic.rearmed);
  EXPECT_EQ(periodic.timer.interrupt(), 0);
}

TEST_F(TimerTest, InterruptWaitsForARunningCallback) {
  struct Gated : TimerCallback {
    void run() override {
      entered.post();
      gate.wait(kWaitBoundMs);  // bounded: a failed test still lets the callback end
      finished.store(true);
    }
    Signal entered;
    Signal gate;
    std::atomic<bool> finished{false};
  } gated;
  Timer t;
  ASSERT_EQ(t.start(1000, &gated), 1);
  advance_ms(1000);
  ASSERT_EQ(0, gated.entered.wait(kWaitBoundMs)) << "the callback did not start";
  EXPECT_EQ(t.state(), 2);
  int result = -2;
  bool saw_finished = false;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread interrupter([&] {
    tid.store(CurrentTid());
    result = t.interrupt();
    saw_finished = gated.finished.load();
    returned.store(true);
  });
  // The gate opens once the interrupt has blocked (or, wrongly, returned).
  EXPECT_TRUE(eventually(
      [&] { return returned.load() || (tid.load() != 0 && ThreadState(tid.load()) == 'S'); },
      "the interrupt blocks until the callback ends"));
  gated.gate.post();
  interrupter.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(saw_finished);
}

TEST_F(TimerTest, DestroyedArmedTimerNeverFires) {
  Notifier cb;
  Timer* doomed = new Timer();
  ASSERT_EQ(doomed->start(1000, &cb), 1);
  delete doomed;
  Timer later;
  int rc = 1;
  std::thread waiter([&] { rc = later.wait(2000); });
  ASSERT_TRUE(await_state(later, 1));
  advance_ms(2000);
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cb.runs.load(), 0);
}

TEST_F(TimerTest, CallbackMayDestroyItsOwnTimer) {
  struct SelfDestruct : TimerCallback {
    void run() override {
      delete timer;
      done.post();
    }
    Timer* timer = nullptr;
    Signal done;
  };
  SelfDestruct a, b;
  a.timer = new Timer();
  b.timer = new Timer();
  ASSERT_EQ(a.timer->start(1000, &a), 1);
  ASSERT_EQ(b.timer->start(1000, &b), 1);  // same deadline: same pass
  advance_ms(1000);
  EXPECT_EQ(0, a.done.wait(kWaitBoundMs)) << "the first callback did not run";
  EXPECT_EQ(0, b.done.wait(kWaitBoundMs)) << "the second callback did not run";
}

TEST_F(TimerTest, CallbackThatWaitsOnATimerIsRefusedInsteadOfHanging) {
  struct Waiter : TimerCallback {
    void run() override {
      rc = inner.wait(1000);
      error = errno;
      inner_state = inner.state();
      ran.post();
    }
    Timer inner;
    int rc = 1, error = 0, inner_state = 0;
    Signal ran;
  } waiter;
  Timer t;
  ASSERT_EQ(t.start(1000, &waiter), 1);
  advance_ms(1000);
  ASSERT_EQ(0, waiter.ran.wait(kWaitBoundMs)) << "the callback did not run";
  EXPECT_EQ(waiter.rc, -1);
  EXPECT_EQ(waiter.error, EDEADLK);
  EXPECT_NE(waiter.inner_state, 1);  // nothing left armed
  EXPECT_EQ(t.interrupt(), 0);
}

TEST_F(TimerTest, ClockHookDrivesTimeOfDay) {
  TimeOfDay before = time_of_day();
  EXPECT_EQ(before.seconds, fake_clock().seconds);
  EXPECT_EQ(before.microseconds, fake_clock().microseconds);
  fake_us.fetch_add(1999999);
  TimeOfDay after = time_of_day();
  EXPECT_EQ(
      (after.seconds - before.seconds) * 1000000LL + (after.microseconds - before.microseconds),
      1999999LL);
}

TEST(TimerClockTest, WallClockTimerExpires) {
  TimeOfDay start = time_of_day();
  Timer t;
  EXPECT_EQ(t.wait(20), 0);
  TimeOfDay end = time_of_day();
  long long elapsed =
      (end.seconds - start.seconds) * 1000000LL + (end.microseconds - start.microseconds);
  EXPECT_GE(elapsed, 20000LL);
  EXPECT_GE(start.microseconds, 0);
  EXPECT_LE(start.microseconds, 999999);
}

}  // namespace
