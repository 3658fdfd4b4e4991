// The scoped holds of a Semaphore (ExclusiveLock, SharedLock), Signal and
// Completion: each holds, gives back or waits exactly as often as it says.
//
// Where a thread must be queued before the test goes on, the test polls the
// semaphore's queue length, within a bound, never sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "threads/Thread.h"

using namespace corvane;

namespace {

// Waits until s has n threads queued; false after ten seconds.
bool queued_within_bound(const Semaphore& s, int n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.queued() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(GuardTest, ExclusiveLockHoldsForItsScopeAndGivesBackOnce) {
  Semaphore s(1, 0);
  {
    ExclusiveLock hold(s);
    EXPECT_EQ(s.count(), 0);
    hold.unlock();
    EXPECT_EQ(s.count(), 1);
    hold.lock();
    EXPECT_EQ(s.count(), 0);
  }
  EXPECT_EQ(s.count(), 1);
  {
    ExclusiveLock hold(s);
    hold.unlock();
  }
  EXPECT_EQ(s.count(), 1) << "a hold given back early is not given back again";
}

TEST(GuardTest, SharedLocksShareAndKeepAWriterWaiting) {
  Semaphore s(1, 0);
  Signal second_held;
  Signal end_second;
  std::thread second([&] {
    SharedLock hold(s);
    second_held.post();
    end_second.wait(kWaitBoundMs);
  });
  std::thread writer;
  {
    SharedLock first(s);
    EXPECT_EQ(0, second_held.wait(kWaitBoundMs)) << "the second reader never held it";
    EXPECT_EQ(s.shared_holders(), 2);
    writer = std::thread([&s] { ExclusiveLock hold(s); });
    EXPECT_TRUE(queued_within_bound(s, 1)) << "the writer never queued";
    first.unlock();
    EXPECT_EQ(s.queued(), 1) << "one reader still holds it";
  }
  end_second.post();
  second.join();
  writer.join();
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(s.shared_holders(), 0);
}

TEST(GuardTest, ReleasingFormsGiveTheOtherSemaphoreBack) {
  Semaphore outer(1, 0);
  Semaphore inner(1, 0);
  outer.p();
  {
    ExclusiveLock hold(inner, outer);
    EXPECT_EQ(inner.count(), 0);
    EXPECT_EQ(outer.count(), 1);
  }
  outer.p_shared();
  {
    SharedLock hold(inner, outer);
    EXPECT_EQ(inner.shared_holders(), 1);
    EXPECT_EQ(outer.count(), 1);
    EXPECT_EQ(outer.shared_holders(), 0);
  }
  EXPECT_EQ(inner.count(), 1);
  EXPECT_EQ(inner.shared_holders(), 0);
}

TEST(GuardTest, AdoptingFormsTakeOverATimedHold) {
  Semaphore s(1, 0);
  if (s.p(0) != 0) FAIL() << "a free semaphore was not taken at once";
  {
    ExclusiveLock hold(s, std::adopt_lock);
    EXPECT_EQ(s.count(), 0);
  }
  EXPECT_EQ(s.count(), 1);
  if (s.p_shared(0) != 0) FAIL() << "a free semaphore was not taken shared at once";
  {
    SharedLock hold(s, std::adopt_lock);
    EXPECT_EQ(s.shared_holders(), 1);
  }
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(s.shared_holders(), 0);
}

TEST(SignalTest, PostsAreCountedAndAWaitWithoutOneTimesOut) {
  Signal signal;
  EXPECT_EQ(signal.wait(0), -1);
  EXPECT_EQ(errno, SemaphoreTimeout);
  signal.post();
  signal.post();
  EXPECT_EQ(signal.wait(0), 0);
  EXPECT_EQ(signal.wait(), 0);
  EXPECT_EQ(signal.wait(20), -1);
  EXPECT_EQ(errno, SemaphoreTimeout);
}

// The lock is given back once the wait is queued: a thread waiting for the lock
// gets it and posts.
TEST(SignalTest, WaitReleasingGivesTheLockBack) {
  Semaphore lock(1, 0);
  Signal signal;
  lock.p();
  std::thread poster([&] {
    ExclusiveLock hold(lock);
    signal.post();
  });
  EXPECT_TRUE(queued_within_bound(lock, 1)) << "the poster never queued";
  // The lock is given back whether or not the post comes in time.
  EXPECT_EQ(signal.wait_releasing(lock, 10000), 0) << "the lock was not given back";
  poster.join();
  EXPECT_EQ(lock.count(), 1);
  EXPECT_EQ(signal.wait(0), -1) << "one post, one wait";
}

TEST(CompletionTest, WaitReturnsOnlyOnceEveryParticipantHasLeft) {
  Completion done;
  done.wait();  // nobody joined: at once
  std::atomic<int> left{0};
  Signal go;
  std::vector<std::thread> participants;
  for (int i = 0; i < 3; ++i) {
    done.join();  // on the participant's behalf, before the wait
    participants.emplace_back([&] {
      go.wait();
      left.fetch_add(1);
      done.leave();
    });
  }
  std::thread releaser([&] {
    for (int i = 0; i < 3; ++i) go.post();
  });
  done.wait();
  EXPECT_EQ(left.load(), 3);
  releaser.join();
  for (std::thread& t : participants) t.join();
  done.join();  // usable again
  done.leave();
  done.wait();
}

}  // namespace
