// RwLock: who may take the lock in each state, the order between waiting
// writers and readers, and mutual exclusion under load.
//
// Where a thread must be waiting before the test goes on, the test polls the
// lock's waiter count within a bound, never sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "threads/Thread.h"

namespace {

::testing::AssertionResult AwaitWaiting(const RwLock& l, int n) {
  return eventually([&] { return l.queued() >= n; }, std::to_string(n) + " waiting");
}

// The states a test can put a lock in, and what a newcomer's try_lock and
// try_lock_shared find there.
enum class Held { None, Shared, Exclusive, SharedWithWriterWaiting };

struct TryCase {
  const char* name;
  Held held;
  bool exclusiveTaken;
  bool sharedTaken;
};

const TryCase kTryCases[] = {
    {"free", Held::None, true, true},
    {"held shared", Held::Shared, false, true},
    {"held exclusively", Held::Exclusive, false, false},
    // A waiting writer keeps newcomers out, readers as well as writers.
    {"held shared, a writer waiting", Held::SharedWithWriterWaiting, false, false},
};

TEST(RwLockTest, TryLockInEachState) {
  for (const TryCase& c : kTryCases) {
    SCOPED_TRACE(c.name);
    RwLock l;
    std::thread writer;
    if (c.held == Held::Shared || c.held == Held::SharedWithWriterWaiting) l.lock_shared();
    if (c.held == Held::Exclusive) l.lock();
    if (c.held == Held::SharedWithWriterWaiting) {
      writer = std::thread([&l] {
        l.lock();
        l.unlock();
      });
      ASSERT_TRUE(AwaitWaiting(l, 1));
    }
    bool exclusive = l.try_lock();
    if (exclusive) l.unlock();
    bool shared = l.try_lock_shared();
    if (shared) l.unlock_shared();
    EXPECT_EQ(exclusive, c.exclusiveTaken);
    EXPECT_EQ(shared, c.sharedTaken);
    if (c.held != Held::None) l.v();  // gives back either hold
    if (writer.joinable()) writer.join();
    EXPECT_FALSE(l.held_exclusive());
    EXPECT_EQ(l.shared_holders(), 0);
    EXPECT_EQ(l.queued(), 0);
  }
}

TEST(RwLockTest, GuardsHoldForTheirScope) {
  RwLock l;
  {
    SharedLock a(l);
    SharedLock b(l);
    EXPECT_EQ(l.shared_holders(), 2);
    b.unlock();
    EXPECT_EQ(l.shared_holders(), 1);
  }
  EXPECT_EQ(l.shared_holders(), 0);
  {
    ExclusiveLock hold(l);
    EXPECT_TRUE(l.held_exclusive());
    hold.unlock();
    EXPECT_FALSE(l.held_exclusive());
    hold.lock();
    EXPECT_TRUE(l.held_exclusive());
  }
  EXPECT_FALSE(l.held_exclusive());
}

// A writer waiting for readers to leave gets the lock before a reader that came
// after it: the readers drain.
TEST(RwLockTest, AWaitingWriterGoesBeforeLaterReaders) {
  RwLock l;
  std::vector<char> order;
  std::mutex orderLock;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> hold(orderLock);
    order.push_back(c);
  };
  l.lock_shared();
  std::thread writer([&] {
    ExclusiveLock hold(l);
    note('W');
  });
  ASSERT_TRUE(AwaitWaiting(l, 1));
  std::thread reader([&] {
    SharedLock hold(l);
    note('R');
  });
  ASSERT_TRUE(AwaitWaiting(l, 2));
  l.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(std::string(order.begin(), order.end()), "WR");
}

// The readers waiting when a writer releases the lock enter before any other
// writer, even one that waited before them: a stream of writers cannot starve
// readers.
TEST(RwLockTest, AWritersReleaseLetsTheWaitingReadersInFirst) {
  RwLock l;
  std::vector<char> order;
  std::mutex orderLock;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> hold(orderLock);
    order.push_back(c);
  };
  l.lock();
  std::thread second([&] {
    ExclusiveLock hold(l);
    note('W');
  });
  ASSERT_TRUE(AwaitWaiting(l, 1));
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      SharedLock hold(l);
      note('R');
    });
  }
  ASSERT_TRUE(AwaitWaiting(l, 4));
  l.unlock();
  second.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(std::string(order.begin(), order.end()), "RRRW");
}

// Many readers and writers at once: a writer is alone (two fields it changes
// together are never seen apart) and every increment survives. Under
// ThreadSanitizer, a hold that did not order the accesses is a reported race.
TEST(RwLockTest, ExcludesUnderMixedLoad) {
  RwLock l;
  long a = 0;
  long b = 0;
  std::atomic<int> torn{0};
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ExclusiveLock hold(l);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SharedLock hold(l);
        if (a != b) torn.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, long{kWriters} * kRounds);
  EXPECT_EQ(b, a);
  EXPECT_EQ(l.queued(), 0);
}

// An item lock can be queued on while the index lock is given back in the same
// step: a writer of the index that then takes it sees the queued waiter.
TEST(RwLockTest, ASemaphoreQueuesAndGivesTheLockBackInOneStep) {
  RwLock index;
  Semaphore item(1, 0);
  item.p();
  index.lock_shared();
  std::atomic<bool> got{false};
  std::thread reader([&] {
    // Holds index shared like a read open, then queues on the item.
    index.lock_shared();
    item.p_shared_releasing(index);
    got = true;
    item.v();
  });
  ASSERT_TRUE(eventually([&] { return item.queued() == 1; }, "reader queued on the item"));
  index.unlock_shared();
  // The reader gave the index back although it still waits for the item.
  EXPECT_TRUE(eventually([&] { return index.try_lock(); }, "index free"));
  index.unlock();
  EXPECT_FALSE(got.load());
  item.v();
  reader.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
