// Timers with equal deadlines share one entry of the armed timers: the first is
// the entry, the others are chained behind it. When the first is disarmed, the
// next of its chain takes the entry over, whether or not memory can be had: an
// insertion that failed would lose the chain, and its timers would never expire.
#include <gtest/gtest.h>

#include <atomic>

#include "support/FailingNodeAllocation.h"
#include "threads/Thread.h"
#include "threads/Timer.h"

using namespace corvane;

namespace {

std::atomic<long long> fake_us{1000000000LL * 1000000LL};

TimeOfDay fake_clock() {
  long long us = fake_us.load();
  TimeOfDay t;
  t.seconds = static_cast<long>(us / 1000000LL);
  t.microseconds = static_cast<int>(us % 1000000LL);
  return t;
}

struct Posts : TimerCallback {
  void run() override { ran.post(); }
  Signal ran;
};

TEST(TimerChainTest, DisarmingTheFirstOfEqualDeadlinesKeepsTheNextArmedWithoutMemory) {
  set_clock_hook(&fake_clock);
  long now = time_of_day().seconds;
  Posts laterRan, firstRan, nextRan;
  {
    Timer later, first, next;
    // Two deadlines: the armed timers fill a node, which the disarming empties
    // back to one entry; a new entry for the chain would need a node again.
    ASSERT_EQ(later.start_until(now + 100, 0, &laterRan), 1);
    ASSERT_EQ(first.start_until(now + 10, 0, &firstRan), 1);
    ASSERT_EQ(next.start_until(now + 10, 0, &nextRan), 1);
    failNodeAllocationAfter = 0;
    EXPECT_EQ(first.interrupt(), 3);
    failNodeAllocationAfter = -1;
    fake_us.fetch_add(10 * 1000000LL);
    Timer::clock_moved();
    EXPECT_EQ(nextRan.ran.wait(10000), 0) << "the chained timer never expired";
    EXPECT_EQ(next.interrupt(), 0) << "waits for the callback's end: then idle";
    EXPECT_EQ(firstRan.ran.wait(0), -1) << "the disarmed timer ran";
    EXPECT_EQ(later.state(), 1);
  }
  set_clock_hook(nullptr);
}

}  // namespace
