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
