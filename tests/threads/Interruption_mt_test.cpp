// Interruptible semaphore waits: an interrupted waiter leaves the queue with
// SemaphoreInterrupted, gives the other semaphore back, keeps nobody else from the
// semaphore, and an interruption that came first stops a wait that would queue.
//
// Where a test needs a waiter queued before it goes on, it waits (bounded) for the
// semaphore's queue length.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "support/Eventually.h"
#include "threads/Thread.h"

using namespace corvane;

// The tests hold and give back semaphores across threads and scopes, which the lock
// analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Runs p_releasing or p_shared_releasing with an interruption on its own thread.
struct Waiter {
  Waiter(Semaphore& s, Semaphore& other, bool shared, int timeout, Interruption* intr)
      : thread([&s, &other, shared, timeout, intr, this] {
          other.p();
          int rc = shared ? s.p_shared_releasing(other, timeout, intr)
                          : s.p_releasing(other, timeout, intr);
          error = errno;
          result = rc;
          done.store(true);
        }) {}
  ~Waiter() {
    if (thread.joinable()) thread.join();
  }
  std::atomic<int> result{99};
  std::atomic<int> error{0};
  std::atomic<bool> done{false};
  std::thread thread;
};

struct WaitCase {
  const char* what;
  bool shared;
  int timeout;
};

TEST(Interruption, EndsAQueuedWaitAndLeavesTheSemaphoreWhole) {
  const WaitCase cases[] = {
      {"exclusive, no limit", false, -1},
      {"shared, no limit", true, -1},
      {"exclusive, with a limit", false, 60000},
      {"shared, with a limit", true, 60000},
  };
  for (const WaitCase& c : cases) {
    Semaphore s(1, 0);
    Semaphore other(1, 0);
    Interruption intr;
    s.p();  // held: the waiter queues
    Waiter w(s, other, c.shared, c.timeout, &intr);
    ASSERT_TRUE(eventually([&] { return s.queued() == 1; }, c.what));
    EXPECT_EQ(1, other.count()) << c.what;  // given back while it waits
    intr.interrupt();
    w.thread.join();
    EXPECT_EQ(-1, w.result.load()) << c.what;
    EXPECT_EQ(SemaphoreInterrupted, w.error.load()) << c.what;
    EXPECT_EQ(0, s.queued()) << c.what;
    EXPECT_EQ(1, other.count()) << c.what;
    s.v();
    EXPECT_EQ(1, s.count()) << c.what;
    EXPECT_EQ(0, s.p(0)) << c.what;  // free again
    s.v();
  }
}

// Interrupting the first of two waiters hands the semaphore on to the second, in
// its turn.
TEST(Interruption, TheNextWaiterStillGetsTheSemaphore) {
  Semaphore s(1, 0);
  Semaphore other1(1, 0), other2(1, 0);
  Interruption first, second;
  s.p();
  Waiter a(s, other1, true, -1, &first);
  ASSERT_TRUE(eventually([&] { return s.queued() == 1; }, "first queued"));
  Waiter b(s, other2, false, -1, &second);
  ASSERT_TRUE(eventually([&] { return s.queued() == 2; }, "second queued"));
  first.interrupt();
  a.thread.join();
  EXPECT_EQ(SemaphoreInterrupted, a.error.load());
  EXPECT_FALSE(b.done.load());
  s.v();
  b.thread.join();
  EXPECT_EQ(0, b.result.load());
  EXPECT_EQ(0, s.count());  // b holds it
  s.v();
  EXPECT_EQ(1, s.count());
}

// An interruption in force: a wait that would queue fails at once; a free semaphore
// is still taken.
TEST(Interruption, ComingFirstStopsOnlyWaitsThatWouldQueue) {
  Semaphore s(1, 0);
  Semaphore other(1, 0);
  Interruption intr;
  intr.interrupt();
  EXPECT_TRUE(intr.interrupted());
  other.p();
  EXPECT_EQ(0, s.p_shared_releasing(other, -1, &intr));  // free: obtained
  EXPECT_EQ(1, other.count());
  other.p();
  EXPECT_EQ(-1, s.p_releasing(other, -1, &intr));  // held shared by this thread
  EXPECT_EQ(SemaphoreInterrupted, errno);
  EXPECT_EQ(1, other.count());
  EXPECT_EQ(0, s.queued());
  s.v();
  EXPECT_EQ(1, s.count());
}

// An interrupt racing the hand-over: the waiter either got the semaphore (and gives
// it back) or was interrupted; it never hangs and the semaphore ends whole.
TEST(Interruption, RacingAHandOverEndsEitherWay) {
  int got = 0, cut = 0;
  for (int i = 0; i < 300; ++i) {
    Semaphore s(1, 0);
    Semaphore other(1, 0);
    Interruption intr;
    s.p();
    Waiter w(s, other, i % 2 == 0, -1, &intr);
    ASSERT_TRUE(eventually([&] { return s.queued() == 1 || w.done.load(); }, "queued"));
    std::thread stopper([&] { intr.interrupt(); });
    s.v();
    stopper.join();
    w.thread.join();
    if (w.result.load() == 0) {
      ++got;
      s.v();
    } else {
      ASSERT_EQ(SemaphoreInterrupted, w.error.load());
      ++cut;
    }
    ASSERT_EQ(1, s.count()) << "round " << i;
    ASSERT_EQ(0, s.queued()) << "round " << i;
  }
  EXPECT_EQ(300, got + cut);
}

}  // namespace
