// Readers and writers of one key: a reader waits for the writer filling the key;
// a writer never waits for readers.
#include <atomic>
#include <thread>

#include "CacheFixture.h"
#include "support/Eventually.h"

using namespace corvane;

namespace {

// Waits (without sleeping) until n threads are queued on the semaphore. A wait
// that fails lets the test go on: the writer's close releases the readers anyway.
::testing::AssertionResult AwaitQueued(const Semaphore& s, int n) {
  return eventually([&] { return s.queued() >= n; }, std::to_string(n) + " queued");
}

class WaitTest : public CacheTest {};

TEST_F(WaitTest, ReaderWaitsForTheWriterAndSeesWhatItWrote) {
  Start();
  CorvaneToken w = Token("k", CacheWO, 6);
  ItemHandle* writer = cache_->OpenItem(w);
  ASSERT_NE(writer, nullptr);
  std::atomic<bool> opened{false};
  std::string seen;
  int result = -1;
  std::thread reader([&] {
    seen = Get("k", &result);
    opened = true;
  });
  EXPECT_TRUE(AwaitQueued(writer->item()->accessLock, 1));
  EXPECT_FALSE(opened.load());
  // Other keys are served meanwhile: the reader does not hold indexLock.
  EXPECT_EQ(Put("other", "x"), CacheFound);
  writer->copy_in("filled", 6);
  cache_->CloseItem(writer);
  reader.join();
  EXPECT_EQ(seen, "filled");
  EXPECT_EQ(result, CacheFound);
}

TEST_F(WaitTest, ReadersQueuedBehindAWriterAreServedTogether) {
  Start();
  CorvaneToken w = Token("k", CacheWO, 3);
  ItemHandle* writer = cache_->OpenItem(w);
  ASSERT_NE(writer, nullptr);
  Semaphore& lock = writer->item()->accessLock;
  std::string seen[3];
  std::thread readers[3];
  for (int i = 0; i < 3; ++i) readers[i] = std::thread([&, i] { seen[i] = Get("k"); });
  EXPECT_TRUE(AwaitQueued(lock, 3));
  writer->copy_in("abc", 3);
  cache_->CloseItem(writer);
  for (std::thread& t : readers) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "abc");
}

// A reader or a query-write that waits for the item's writer gives up as its wait
// allows (the time runs out, or it is interrupted while it waits or before): nothing
// is opened, the result is CacheLocked, and once the writer closes, the item is
// served as written.
TEST_F(WaitTest, AWaitThatEndsAnswersCacheLocked) {
  struct Case {
    const char* what;
    int disposition;
    int timeoutMs;
    bool interruptFirst;  // interrupted before the open
  };
  const Case cases[] = {
      {"reader, time runs out", CacheRO, 20, false},
      {"query-write, time runs out", CacheWOQ, 20, false},
      {"reader, interrupted while queued", CacheRO, -1, false},
      {"query-write, interrupted while queued", CacheWOQ, -1, false},
      {"reader, interrupted before", CacheRO, -1, true},
  };
  Start();
  for (const Case& c : cases) {
    CorvaneToken w = Token("k", CacheWO, 4);
    ItemHandle* writer = cache_->OpenItem(w);
    ASSERT_NE(writer, nullptr) << c.what;
    Interruption interruption;
    if (c.interruptFirst) interruption.interrupt();
    ItemWait wait{c.timeoutMs, &interruption};
    CorvaneToken t = Token("k", c.disposition, 4);
    ItemHandle* opened = nullptr;
    std::thread waiter([&] { opened = cache_->OpenItem(t, wait); });
    if (c.timeoutMs < 0 && !c.interruptFirst) {
      EXPECT_TRUE(AwaitQueued(writer->item()->accessLock, 1)) << c.what;
      interruption.interrupt();
    }
    waiter.join();
    EXPECT_EQ(opened, nullptr) << c.what;
    EXPECT_EQ(t.result, CacheLocked) << c.what;
    EXPECT_EQ(writer->item()->accessLock.queued(), 0) << c.what;
    writer->copy_in("full", 4);
    cache_->CloseItem(writer);
    int result = -1;
    EXPECT_EQ(Get("k", &result), "full") << c.what;
    EXPECT_EQ(result, CacheFound) << c.what;
  }
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(WaitTest, WriterDoesNotWaitForReaders) {
  Start();
  ASSERT_EQ(Put("k", "old"), CacheFound);
  CorvaneToken r = Token("k", CacheRO);
  ItemHandle* reader = cache_->OpenItem(r);
  ASSERT_NE(reader, nullptr);
  // The write replaces the item at once (same thread: it would deadlock if it
  // waited for the reader).
  ASSERT_EQ(Put("k", "new"), CacheFound);
  char buf[8] = {};
  EXPECT_EQ(reader->copy_out(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "old");
  cache_->CloseItem(reader);
  EXPECT_EQ(Get("k"), "new");
  EXPECT_EQ(cache_->MemoryUsed(), 3);
}

TEST_F(WaitTest, SecondWriterReplacesTheFirstWhileItWrites) {
  Start();
  CorvaneToken a = Token("k", CacheWO, 5);
  ItemHandle* first = cache_->OpenItem(a);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Put("k", "second"), CacheFound);
  first->copy_in("first", 5);
  cache_->CloseItem(first);  // its item is no longer in the cache
  EXPECT_EQ(Get("k"), "second");
  EXPECT_EQ(cache_->MemoryUsed(), 6);
  EXPECT_EQ(cache_->MemoryItems(), 1);
}

// The open's time is read when the reader asks, not when the writer lets it in:
// an item that was fresh at the request is not reported expired because the
// writer took long, and its times are those of the request.
TEST_F(WaitTest, ReaderThatWaitedIsJudgedAtTheTimeItAsked) {
  cache_->lifetime = 600;
  Start();
  CorvaneToken w = Token("k", CacheWO, 1);
  ItemHandle* writer = cache_->OpenItem(w);
  ASSERT_NE(writer, nullptr);
  long asked = clock_.now();
  CorvaneToken r = Token("k", CacheRO);
  ItemHandle* reader = nullptr;
  std::thread t([&] { reader = cache_->OpenItem(r); });
  EXPECT_TRUE(AwaitQueued(writer->item()->accessLock, 1));
  clock_.advance(700);
  writer->copy_in("x", 1);
  cache_->CloseItem(writer);
  t.join();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(r.result, CacheFound);
  EXPECT_EQ(r.expires, asked + 600);
  EXPECT_EQ(reader->item()->LastOpen(), asked);
  cache_->CloseItem(reader);
}

}  // namespace
