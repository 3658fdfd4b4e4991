// Read opens hold indexLock shared: they pass while a key walk holds it shared,
// yet keep their place behind a writer that queued first, and their LRU moves
// from many threads at once leave the list whole and in order.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "CacheFixture.h"
#include "support/Eventually.h"

using namespace corvane;

namespace {

// Waits (without sleeping) until n threads are queued on the lock. A wait
// that fails lets the test go on: the end of the walk releases every thread.
::testing::AssertionResult AwaitQueued(const RwLock& s, int n) {
  return eventually([&] { return s.queued() >= n; }, std::to_string(n) + " queued");
}

class SharedOpenTest : public CacheTest {};

TEST_F(SharedOpenTest, ReadsPassAKeyWalkButNotAWriterThatQueuedFirst) {
  Start();
  ASSERT_EQ(Put("a", "old"), CacheFound);
  Signal walking;
  Signal endWalk;
  std::thread walker([&] {
    cache_->VisitItems([](int) { return true; },
                       [&](CacheItem&) {
                         walking.post();
                         // Bounded: a test that failed on the way still ends the walk.
                         endWalk.wait(kWaitBoundMs);
                         return false;
                       });
  });
  if (walking.wait(kWaitBoundMs) != 0) {
    endWalk.post();
    walker.join();
    FAIL() << "the walk did not reach its item";
  }
  // The walk holds indexLock shared: a read open goes ahead.
  EXPECT_EQ(Get("a"), "old");

  // A writer must wait for the walk; a reader arriving after it must wait for
  // the writer, and then reads what the writer wrote.
  std::thread writer([&] { EXPECT_EQ(Put("a", "new"), CacheFound); });
  EXPECT_TRUE(AwaitQueued(cache_->IndexLock(), 1));
  std::string seen;
  std::thread reader([&] { seen = Get("a"); });
  EXPECT_TRUE(AwaitQueued(cache_->IndexLock(), 2));
  endWalk.post();
  walker.join();
  writer.join();
  reader.join();
  EXPECT_EQ(seen, "new");
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(SharedOpenTest, ConcurrentReadsKeepTheLruListWholeAndOrdered) {
  cache_->memSize = 1 << 20;
  Start();
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(Put("k" + std::to_string(i), "v"), CacheFound);
  std::vector<std::thread> readers;
  std::atomic<int> misses{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 pick(static_cast<unsigned>(t));
      for (int i = 0; i < 3000; ++i) {
        if (Get("k" + std::to_string(pick() % kKeys)) != "v") misses.fetch_add(1);
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0);
  ASSERT_TRUE(cache_->CheckInvariants());
  ASSERT_EQ(cache_->ItemCount(), kKeys);

  // The last read moved its item to the newest end: a sweep that expires
  // everything older keeps exactly that item.
  clock_.advance(10);
  EXPECT_EQ(Get("k17"), "v");
  cache_->lifetime = 5;
  clock_.advance(4);
  cache_->Expire();
  EXPECT_EQ(Keys(), std::vector<std::string>{"k17"});
}

}  // namespace
