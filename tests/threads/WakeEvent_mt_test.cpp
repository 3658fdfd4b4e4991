// WakeEvent: one remembered setting, and a waiter that spins before it sleeps
// is woken whether the setting comes while it spins or after it fell asleep.
//
// "Asleep" is read from the kernel's state of the waiting thread ('S' in
// /proc/self/task/<tid>/stat): a spinning thread is running, so polling for
// 'S' tells the spin is over without any sleep in the test.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "threads/Thread.h"

namespace {

char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end = line.rfind(')');  // the name may hold spaces
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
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
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      rc = e.wait(-1, c.spin_nanos);
    });
    while (tid.load() == 0) std::this_thread::yield();
    if (c.set_after_sleep) {
      while (ThreadState(tid.load()) != 'S') std::this_thread::yield();
    }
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
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    rc = e.wait(-1, 100000, false);
    returned.store(true);
  });
  while (tid.load() == 0) std::this_thread::yield();
  for (int poke = 0; poke < 3; ++poke) {
    while (ThreadState(tid.load()) != 'S') std::this_thread::yield();
    if (e.mark_poked()) WakeEvent::wake_word(e.word());
  }
  while (ThreadState(tid.load()) != 'S') std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  e.set();
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(e.wait(0), ETIMEDOUT);
}

// A poke is marked under a semaphore's guard and woken after it, so a hand-off
// may set the event in between: the setting itself must wake the sleeper,
// which is given 10 s (far more than a wake-up takes) before the late poke
// wake-up is made anyway, so that a failure does not hang the test.
TEST(WakeEventTest, SettingWakesAPokedSleeperBeforeThePokesWakeUp) {
  WakeEvent e;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  int rc = -1;
  std::thread waiter([&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    rc = e.wait(-1, 100000, false);
    returned.store(true);
  });
  while (tid.load() == 0) std::this_thread::yield();
  while (ThreadState(tid.load()) != 'S') std::this_thread::yield();
  ASSERT_TRUE(e.mark_poked());
  e.set();
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(returned.load()) << "the setting left a poked waiter asleep";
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
