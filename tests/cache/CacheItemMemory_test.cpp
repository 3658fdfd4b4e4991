// Memory items on both sides of the size up to which an item's store and data
// share its allocation: data, the memory gauges and the item count agree after
// writes, replacements and purges (one given back exactly once per item). And
// every form an item's block takes (store embedded or not, a record-name list or
// not, a key length that fits 16 bits or not) keeps its key, data, times and
// names.
#include <string>
#include <vector>

#include "cache/HashTbl.h"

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

// The item's forms, with and without hashing.
class ItemFormTest : public CacheTest, public ::testing::WithParamInterface<bool> {};

std::string KeyOf(int n, int salt) {
  std::string k(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) k[static_cast<size_t>(i)] = static_cast<char>((i * 7 + salt) % 251);
  return k;
}

TEST_P(ItemFormTest, KeysDataTimesAndNamesOfEveryForm) {
  const bool hashing = GetParam();
  cache_->memSize = 1 << 26;
  cache_->datumMemoryLimit = 1 << 16;
  cache_->hashing = hashing ? 1 : 0;
  // Past 2^31 seconds: the times are unsigned 32-bit, not signed.
  const long created = 4000000000L;
  clock_.set(created);
  Start();
  ASSERT_EQ(cache_->HasHashing(), hashing);
  struct Case {
    int keyLength;
    int size;       // bytes written
    int announced;  // bytes reserved (the store shrinks to what was written)
  };
  const Case cases[] = {
      {1, 1, 1},
      {14, 100, 100},  // the common item: embedded store
      {14, 100, 300},  // embedded, shrunk in place
      {14, MemoryStore::kEmbedLimit + 1, MemoryStore::kEmbedLimit + 1},  // a store of its own
      {65534, 50, 50},
      {65535, 50, 50},  // the first length kept outside the 16-bit field
      {65536, 2000, 2000},
      {300000, 7, 40},
  };
  const CacheCounters& c = cache_->Counters();
  int used = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE("key " + std::to_string(k.keyLength) + ", data " + std::to_string(k.size));
    std::string key = KeyOf(k.keyLength, static_cast<int>(i));
    std::string data = Data(k.size, static_cast<char>('a' + i));
    ASSERT_EQ(Put(key, data, k.announced), CacheFound);
    used += k.size;
    EXPECT_EQ(Read(c.memoryUsed), used);
    clock_.advance(5);
    EXPECT_EQ(Get(key), data);  // the open sets lastOpen
    EXPECT_EQ(cache_->AddDependency(key.data(), k.keyLength, "rec-a"),
              hashing ? CacheFound : CacheNoHashing);
    EXPECT_EQ(cache_->AddDependency(key.data(), k.keyLength, "rec-b"),
              hashing ? CacheFound : CacheNoHashing);
    std::unique_ptr<ItemInfo> info = cache_->QueryKey(Token(key, CacheNone));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->token.keyLength, k.keyLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->token.key),
                          static_cast<size_t>(info->token.keyLength)),
              key);
    EXPECT_EQ(info->token.length, k.size);
    EXPECT_EQ(info->token.created, created + 5 * static_cast<long>(i));
    EXPECT_EQ(info->token.lastOpened, created + 5 * static_cast<long>(i + 1));
    std::vector<std::string> names;
    for (int n = 0; n < info->dependencies.count(); ++n)
      names.push_back(std::string(info->dependencies[n].data()));
    EXPECT_EQ(names,
              hashing ? (std::vector<std::string>{"rec-b", "rec-a"}) : std::vector<std::string>{});
  }
  EXPECT_TRUE(cache_->CheckInvariants());
  // Every item appears once, in key order, with its own key.
  std::vector<ItemInfo> all;
  cache_->QueryAll(all);
  ASSERT_EQ(all.size(), std::size(cases));
  // Shorter keys sort first, and the cases' keys grow in length.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].token.keyLength, cases[i].keyLength);
  // Invalidating a record purges its dependents on a cache with hashing.
  ByteStringList purged = cache_->InvalidateRecord("rec-a", true);
  EXPECT_EQ(purged.count(), hashing ? static_cast<int>(std::size(cases)) : 0);
  EXPECT_EQ(cache_->ItemCount(), hashing ? 0 : static_cast<int>(std::size(cases)));
  cache_->Clear();
  EXPECT_EQ(Read(c.memoryUsed), 0);
  EXPECT_EQ(Read(c.memoryItems), 0);
  EXPECT_EQ(cache_->KeyNameBytes(), 0);
  EXPECT_TRUE(cache_->CheckInvariants());
}

INSTANTIATE_TEST_SUITE_P(Hashing, ItemFormTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("WithNames") : std::string("WithoutNames");
                         });

}  // namespace
