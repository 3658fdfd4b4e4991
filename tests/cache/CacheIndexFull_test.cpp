// A new item that the key index cannot take (a node allocation fails) is
// refused whole: it never stays in the LRU list outside the index, and the space
// reserved for it comes back.
#include "CacheFixture.h"
#include "support/FailingNodeAllocation.h"

using namespace corvane;

namespace {

// One item in the index: the next key needs a new node.
class IndexFullTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Put("a", "first"), CacheFound);
  }
  void TearDown() override {
    failNodeAllocationAfter = -1;
    CacheTest::TearDown();
  }
};

TEST_F(IndexFullTest, WriteOpenThatTheIndexCannotTakeLeavesNoItem) {
  // A query-write of a missing key is a write.
  for (int disposition : {CacheWO, CacheWOQ}) {
    SCOPED_TRACE(disposition);
    LogCapture log(1);
    int used = cache_->MemoryUsed();
    CorvaneToken t = Token("b", disposition, 10);
    failNodeAllocationAfter = 0;
    ItemHandle* h = cache_->OpenItem(t);
    failNodeAllocationAfter = -1;
    EXPECT_EQ(h, nullptr);
    if (h) cache_->CloseItem(h);
    EXPECT_EQ(t.result, CacheNo);
    EXPECT_TRUE(cache_->CheckInvariants());
    EXPECT_EQ(Keys(), std::vector<std::string>{"a"});
    EXPECT_EQ(cache_->MemoryUsed(), used);
    EXPECT_EQ(cache_->MemoryItems(), 1);
    EXPECT_EQ(log->Matching("Cannot index item b\n").size(), 1u);
  }
  EXPECT_EQ(Put("b", "second"), CacheFound);  // with memory again, the write goes through
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IndexFullTest, AdoptedItemThatTheIndexCannotTakeIsRefusedWithItsStore) {
  MemoryStore* store;
  {
    ExclusiveLock hold(cache_->IndexLock());
    store = cache_->AllocateMemoryStore(4);
  }
  ASSERT_NE(store, nullptr);
  failNodeAllocationAfter = 0;
  CacheItem* item = cache_->AdoptItem("b", 1, store, 7);
  failNodeAllocationAfter = -1;
  EXPECT_EQ(item, nullptr);
  EXPECT_TRUE(cache_->CheckInvariants());
  EXPECT_EQ(Keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(cache_->MemoryItems(), 1);  // the store and its reservation are gone
}

}  // namespace
