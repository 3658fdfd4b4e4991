// WakeEvent: one remembered setting, and a waiter that spins before it sleeps
// is woken whether the setting comes while it spins or after it fell asleep.
//
// "Asleep" is read from the kernel's state of the waiting thread ('S' in
// /proc/self/task/<tid>/stat): a spinning thread is running, so waiting for
// 'S' tells the spin is over without any sleep in the test. A wait that fails
// lets the test go on: the setting that follows releases the waiter anyway.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "ThreadState.h"
#include "support/Eventually.h"
#include "threads/Thread.h"

using namespace corvane;

namespace {

// Waits until the thread whose id `tid` receives has started and gone to sleep.
::testing::AssertionResult Asleep(const std::atomic<pid_t>& tid) {
  return eventually([&] { return tid.load() != 0 && ThreadState(tid.load()) == 'S'; },
                    "the waiter is asleep");
}

TEST(WakeEventTest, OneSettingIsRememberedAndConsumedOnce) {
  WakeEvent e;
  ASSERT_EQ(e.init(), 0);
  EXPECT_EQ(e.wait(0), ETIMEDOUT);
  e.set();
  e.set();  // not counted twice
  EXPECT_EQ(e.wait(0), 0);
  EXPECT_EQ(e.wait(0), ETIMEDOUT);
  e.set();
  EXPECT_EQ(e.wait(-1, 1000000), 0);
}

TEST(WakeEventTest, SpinningWaiterIsWokenBeforeAndAfterItSleeps) {
  struct Case {
    const char* name;
    long long spin_nanos;
    bool set_after_sleep;
  } cases[] = {
      {"no spin, set while asleep", 0, true},
      {"short spin, set while asleep", 200000, true},
      {"long spin, set at once", 2000000000LL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeEvent e;
    ASSERT_EQ(e.init(), 0);
    std::atomic<pid_t> tid{0};
    int rc = -1;
    std::thread waiter([&] {
      tid.store(CurrentTid());
      rc = e.wait(-1, c.spin_nanos);
    });
    EXPECT_TRUE(eventually([&] { return tid.load() != 0; }, "the waiter has started"));
    if (c.set_after_sleep) { EXPECT_TRUE(Asleep(tid)); }
    e.set();
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(e.wait(0), ETIMEDOUT);  // the setting was consumed
  }
}

// A poke rouses a sleeping waiter without letting its wait pass: it goes back
// to sleep and still takes the one later setting. An event nobody sleeps on is
// not poked.
TEST(WakeEventTest, PokeWakesASleeperWithoutSettingTheEvent) {
  WakeEvent idle;
  EXPECT_FALSE(idle.mark_poked());
  EXPECT_EQ(idle.wait(0), ETIMEDOUT);

  WakeEvent e;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  int rc = -1;
  std::thread waiter([&] {
    tid.store(CurrentTid());
    rc = e.wait(-1, 100000, false);
    returned.store(true);
  });
  for (int poke = 0; poke < 3; ++poke) {
    EXPECT_TRUE(Asleep(tid)) << "before poke " << poke;
    if (e.mark_poked()) WakeEvent::wake_word(e.word());
  }
  EXPECT_TRUE(Asleep(tid)) << "after the pokes";
  EXPECT_FALSE(returned.load());
  e.set();
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(e.wait(0), ETIMEDOUT);
}

// A poke is marked under a semaphore's guard and woken after it, so a hand-off
// may set the event in between: the setting itself must wake the sleeper,
// which is given the usual bound (far more than a wake-up takes) before the
// late poke wake-up is made anyway, so that a failure does not hang the test.
TEST(WakeEventTest, SettingWakesAPokedSleeperBeforeThePokesWakeUp) {
  WakeEvent e;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  int rc = -1;
  std::thread waiter([&] {
    tid.store(CurrentTid());
    rc = e.wait(-1, 100000, false);
    returned.store(true);
  });
  EXPECT_TRUE(Asleep(tid));
  EXPECT_TRUE(e.mark_poked());
  e.set();
  EXPECT_TRUE(eventually([&] { return returned.load(); }, "the setting wakes a poked waiter"));
  WakeEvent::wake_word(e.word());
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(e.wait(0), ETIMEDOUT);
}

// The time limit bounds the spin: a wait of 20 ms with a spin budget of 10 s
// runs out of time (and the test would take 10 s if it did not).
TEST(WakeEventTest, TimeLimitCutsTheSpinShort) {
  WakeEvent e;
  ASSERT_EQ(e.init(), 0);
  EXPECT_EQ(e.wait(20, 10000000000LL), ETIMEDOUT);
  e.set();
  EXPECT_EQ(e.wait(20, 10000000000LL), 0);
}

}  // namespace
