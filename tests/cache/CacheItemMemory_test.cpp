// Memory items on both sides of the size up to which an item's store and data
// share its allocation: data, the memory gauges and the item count agree after
// writes, replacements and purges (one given back exactly once per item).
#include <string>
#include <vector>

#include "CacheFixture.h"

using namespace corvane;

namespace {

const int kSizes[] = {1, 100, 300, MemoryStore::kEmbedLimit, MemoryStore::kEmbedLimit + 1, 4000};

std::string Data(int n, char seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(seed + i % 23);
  return s;
}

class ItemMemoryTest : public CacheTest {};

TEST_F(ItemMemoryTest, GaugesAndDataAcrossTheSharedAllocationLimit) {
  cache_->memSize = 1 << 20;
  cache_->datumMemoryLimit = 1 << 16;
  Start();
  const CacheCounters& c = cache_->Counters();
  int used = 0;
  int items = 0;
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    SCOPED_TRACE("size " + std::to_string(kSizes[i]));
    std::string key = "k" + std::to_string(i);
    std::string data = Data(kSizes[i], static_cast<char>('a' + i));
    ASSERT_EQ(Put(key, data), CacheFound);
    used += kSizes[i];
    ++items;
    EXPECT_EQ(Get(key), data);
    EXPECT_EQ(Read(c.memoryUsed), used);
    EXPECT_EQ(Read(c.memoryItems), items);
  }
  // A replacement gives the old item's space back once.
  ASSERT_EQ(Put("k1", Data(10, 'z')), CacheFound);
  used += 10 - kSizes[1];
  EXPECT_EQ(Read(c.memoryUsed), used);
  EXPECT_EQ(Read(c.memoryItems), items);
  EXPECT_TRUE(cache_->CheckInvariants());

  // An item purged while a reader has it open keeps its data and space until
  // the reader closes.
  CorvaneToken t = Token("k2", CacheRO);
  ItemHandle* h = cache_->OpenItem(t);
  ASSERT_NE(h, nullptr);
  cache_->PurgeKey(Token("k2", CacheNone));
  EXPECT_EQ(Read(c.memoryItems), items);
  std::string out(static_cast<size_t>(t.length), '\0');
  EXPECT_EQ(h->copy_out(out.data(), t.length), kSizes[2]);
  EXPECT_EQ(out, Data(kSizes[2], 'a' + 2));
  cache_->CloseItem(h);
  EXPECT_EQ(Read(c.memoryItems), items - 1);

  cache_->Clear();
  EXPECT_EQ(Read(c.memoryUsed), 0);
  EXPECT_EQ(Read(c.memoryItems), 0);
  EXPECT_EQ(Read(c.memoryFree), cache_->memSize);
  EXPECT_TRUE(cache_->CheckInvariants());
}

}  // namespace
