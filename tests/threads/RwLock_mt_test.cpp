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

using namespace corvane;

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

// Puts a lock in one of the states above for its life (a hold kept across
// calls, which the lock analysis cannot follow).
class StateHolder {
 public:
  StateHolder(RwLock& l, Held held) NO_THREAD_SAFETY_ANALYSIS : l_(l), held_(held) {
    if (held == Held::Shared || held == Held::SharedWithWriterWaiting) l.lock_shared();
    if (held == Held::Exclusive) l.lock();
    if (held == Held::SharedWithWriterWaiting) {
      writer_ = std::thread([&l] { ExclusiveLock hold(l); });
      waiting_ = AwaitWaiting(l, 1);
    }
  }
  ~StateHolder() NO_THREAD_SAFETY_ANALYSIS {
    if (held_ != Held::None) l_.v();  // gives back either hold
    if (writer_.joinable()) writer_.join();
  }
  ::testing::AssertionResult waiting() const { return waiting_; }

 private:
  RwLock& l_;
  Held held_;
  std::thread writer_;
  ::testing::AssertionResult waiting_ = ::testing::AssertionSuccess();
};

TEST(RwLockTest, TryLockInEachState) {
  for (const TryCase& c : kTryCases) {
    SCOPED_TRACE(c.name);
    RwLock l;
    {
      StateHolder state(l, c.held);
      ASSERT_TRUE(state.waiting());
      bool exclusive = false;
      if (l.try_lock()) {
        exclusive = true;
        l.unlock();
      }
      bool shared = false;
      if (l.try_lock_shared()) {
        shared = true;
        l.unlock_shared();
      }
      EXPECT_EQ(exclusive, c.exclusiveTaken);
      EXPECT_EQ(shared, c.sharedTaken);
    }
    EXPECT_FALSE(l.held_exclusive());
    EXPECT_EQ(l.shared_holders(), 0);
    EXPECT_EQ(l.queued(), 0);
  }
}

TEST(RwLockTest, GuardsHoldForTheirScope) {
  RwLock l;
  {
    SharedLock hold(l);
    EXPECT_EQ(l.shared_holders(), 1);
    hold.unlock();
    EXPECT_EQ(l.shared_holders(), 0);
    hold.lock();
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
  std::thread writer, reader;
  {
    // A failed wait lets the test go on: the end of this hold frees both.
    SharedLock first(l);
    writer = std::thread([&] {
      ExclusiveLock hold(l);
      note('W');
    });
    EXPECT_TRUE(AwaitWaiting(l, 1));
    reader = std::thread([&] {
      SharedLock hold(l);
      note('R');
    });
    EXPECT_TRUE(AwaitWaiting(l, 2));
  }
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
  std::thread second;
  std::vector<std::thread> readers;
  {
    ExclusiveLock first(l);
    second = std::thread([&] {
      ExclusiveLock hold(l);
      note('W');
    });
    EXPECT_TRUE(AwaitWaiting(l, 1));
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        SharedLock hold(l);
        note('R');
      });
    }
    EXPECT_TRUE(AwaitWaiting(l, 4));
  }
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
// step: the index is free while the reader still waits for the item.
TEST(RwLockTest, ASemaphoreQueuesAndGivesTheLockBackInOneStep) {
  RwLock index;
  Semaphore item(1, 0);
  std::atomic<bool> got{false};
  std::thread reader;
  {
    ExclusiveLock writing(item);
    reader = std::thread([&] {
      // Holds the index shared like a read open, then queues on the item.
      index.lock_shared();
      SharedLock access(item, index);
      got = true;
    });
    EXPECT_TRUE(eventually([&] { return item.queued() == 1; }, "reader queued on the item"));
    EXPECT_TRUE(eventually(
        [&] {
          if (!index.try_lock()) return false;
          index.unlock();
          return true;
        },
        "index free"));
    EXPECT_FALSE(got.load());
  }
  reader.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
